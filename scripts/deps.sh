#!/bin/sh
# Installs whatever the build and the tests need that is not there yet.
# Debian (as root, or with sudo) and macOS with Homebrew.
#
#   scripts/deps.sh                  build tools and libraries
#   scripts/deps.sh --browser-test   also Chromium and NSS's certutil (Debian's; on macOS the
#                                    test uses an installed Chromium or Chrome, or is skipped)
set -eu
cd "$(dirname "$0")/.."

browser=0
if [ "${1:-}" = "--browser-test" ]; then
    browser=1
    shift
fi

if [ "$(uname -s)" = "Darwin" ]; then
    command -v brew >/dev/null || { echo "Homebrew is required: https://brew.sh" >&2; exit 1; }
    formulas="cmake ninja boost googletest openssl@3"
    for f in $formulas "$@"; do
        brew list --versions "$f" >/dev/null 2>&1 || brew install "$f"
    done
    exit 0
fi

if ! command -v dpkg >/dev/null; then
    echo "this script knows Debian and macOS; install cmake, ninja, a C++20 compiler," >&2
    echo "Boost >= 1.81, utf8proc and GoogleTest by hand (and Chromium for the browser test)" >&2
    exit 0
fi

missing=""
for p in cmake ninja-build g++ libboost1.81-dev libgtest-dev libutf8proc-dev libssl-dev pkgconf python3 e2fsprogs "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ "$browser" = 1 ]; then
    [ -x /usr/bin/chromium ] || missing="$missing chromium"
    # certutil: the HTTPS half of the browser test trusts its CA through an NSS database.
    command -v certutil >/dev/null || missing="$missing libnss3-tools"
fi

if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "installing:$missing" >&2
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
