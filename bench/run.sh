#!/bin/sh
# Measures quorrel-helper against nginx serving the same directory; see docs/benchmarks.md.
#
#   bench/run.sh                          build (Release), 3 interleaved runs, docs/benchmarks.md
#   bench/run.sh --smoke                  every scenario once for a second or so: for CI
#   bench/run.sh --no-build BINARY ...    measure a binary built elsewhere
#
# Other options go to bench/bench.py (--runs, --duration, --only S1,S3, ...; see --help).
# Installs wrk, nginx and gnuplot when missing (Debian's packages, or Homebrew on macOS).
# Exit status 77 means the tools are missing and cannot be installed here (CTest: skipped).
set -eu
cd "$(dirname "$0")/.."

command_line="bench/run.sh${*:+ $*}"
smoke=0
binary=""
want_binary=0
rest=""
for arg in "$@"; do
    if [ "$want_binary" = 1 ]; then
        binary=$arg
        want_binary=0
        continue
    fi
    case "$arg" in
        --no-build) want_binary=1; continue ;;
        --smoke) smoke=1 ;;
        *\ *) echo "bench: arguments with spaces are not supported: $arg" >&2; exit 2 ;;
    esac
    rest="$rest $arg"
done
[ "$want_binary" = 1 ] && { echo "bench: --no-build needs the binary" >&2; exit 2; }
# shellcheck disable=SC2086
set -- $rest

tools="wrk nginx"
[ "$smoke" = 1 ] || tools="$tools gnuplot"
missing=""
for t in $tools; do
    command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] || missing="$missing $t"
done
command -v python3 >/dev/null 2>&1 || missing="$missing python3"
if [ -n "$missing" ]; then
    if [ "$(uname -s)" = "Darwin" ] && command -v brew >/dev/null 2>&1; then
        # shellcheck disable=SC2086
        brew install $missing
    elif command -v apt-get >/dev/null 2>&1 && { [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1; }; then
        SUDO=""
        [ "$(id -u)" -ne 0 ] && SUDO="sudo"
        pkgs=$(echo "$missing" | sed 's/\bgnuplot\b/gnuplot-nox/')
        echo "bench: installing$pkgs" >&2
        $SUDO apt-get update -qq
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $pkgs >/dev/null
    else
        echo "bench: missing$missing, and no package manager to install them with" >&2
        exit 77
    fi
fi
PATH="$PATH:/usr/sbin"
export PATH

if [ -z "$binary" ]; then
    scripts/deps.sh
    if [ ! -f build/build.ninja ]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    ninja -C build -j1 quorrel-helper >&2
    binary=build/quorrel-helper
fi
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
[ -x "$binary" ] || { echo "bench: no binary at $binary" >&2; exit 1; }

exec python3 bench/bench.py --binary "$binary" --command "$command_line" "$@"
