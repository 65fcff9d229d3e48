#!/bin/sh
# Installs whatever the build and the tests need that is not there yet.
# Debian (as root, or with sudo) and macOS with Homebrew.
set -eu

if [ "$(uname -s)" = "Darwin" ]; then
    command -v brew >/dev/null || { echo "Homebrew is required: https://brew.sh" >&2; exit 1; }
    for f in cmake ninja boost googletest "$@"; do
        brew list --versions "$f" >/dev/null 2>&1 || brew install "$f"
    done
    exit 0
fi

if ! command -v dpkg >/dev/null; then
    echo "this script knows Debian and macOS; install cmake, ninja, a C++20 compiler," >&2
    echo "Boost >= 1.81 and GoogleTest by hand" >&2
    exit 0
fi

missing=""
for p in cmake ninja-build g++ libboost1.81-dev libgtest-dev "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing" >&2
$SUDO apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
