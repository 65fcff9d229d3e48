#!/bin/sh
# Installs whatever the build and the tests need that is not there yet.
# Debian (as root, or with sudo) and macOS with Homebrew.
#
#   scripts/deps.sh                  build tools and libraries
#   scripts/deps.sh --browser-test   also Chromium, Node.js and npm, and the browser test's
#                                    npm packages (tests/browser/node_modules)
set -eu
cd "$(dirname "$0")/.."

browser=0
if [ "${1:-}" = "--browser-test" ]; then
    browser=1
    shift
fi

# The browser test drives the system's Chromium through playwright-core; it never downloads a
# browser of its own, so the npm install is the only thing it needs from the npm registry.
npm_packages() {
    [ "$browser" = 1 ] || return 0
    lock=tests/browser/package-lock.json
    stamp=tests/browser/node_modules/.package-lock.json
    if [ ! -f "$stamp" ] || [ -n "$(find "$lock" -newer "$stamp")" ]; then
        echo "installing the browser test's npm packages" >&2
        (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

if [ "$(uname -s)" = "Darwin" ]; then
    command -v brew >/dev/null || { echo "Homebrew is required: https://brew.sh" >&2; exit 1; }
    formulas="cmake ninja boost googletest"
    [ "$browser" = 1 ] && ! command -v node >/dev/null && formulas="$formulas node"
    for f in $formulas "$@"; do
        brew list --versions "$f" >/dev/null 2>&1 || brew install "$f"
    done
    npm_packages
    exit 0
fi

if ! command -v dpkg >/dev/null; then
    echo "this script knows Debian and macOS; install cmake, ninja, a C++20 compiler," >&2
    echo "Boost >= 1.81 and GoogleTest by hand (and Chromium and Node.js for the browser test)" >&2
    exit 0
fi

missing=""
for p in cmake ninja-build g++ libboost1.81-dev libgtest-dev python3 "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ "$browser" = 1 ]; then
    # Asked by command, not by package: Node.js often comes from elsewhere than Debian (with
    # npm bundled), and Debian's npm would conflict with such a nodejs.
    [ -x /usr/bin/chromium ] || missing="$missing chromium"
    command -v node >/dev/null || missing="$missing nodejs"
    command -v npm >/dev/null || missing="$missing npm"
fi

if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "installing:$missing" >&2
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
npm_packages
