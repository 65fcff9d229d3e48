#!/bin/sh
# Instructions (callgrind, every thread, user space only) and system calls (strace -f -c) per
# request, the service against nginx with one worker and the bench's configuration, both
# logging every request, over one keep-alive client. Prints a markdown table.
#
#   bench/icount.sh [BINARY] [--only S3,S10] [--scale 0.1] [--keep]
#
# Each figure is (total(high) - total(low)) / (high - low) over two runs of a fresh server,
# so that start-up cancels; the counts are in bench/icount.py. Takes about half an hour.
#
# The valgrind is $QH_VALGRIND, else ${TMPDIR:-/tmp}/vg-openat2/bin/valgrind when present,
# else the one on PATH. The service opens files with openat2; a valgrind that does not know
# that call answers ENOSYS, the service takes its slower fallback, and every count it gives
# for a file is too high (Debian 12's 3.19 is such a one).
set -eu
cd "$(dirname "$0")/.."
bin=build/quorrel-helper
case "${1:-}" in
    "" | -*) ;;
    *) bin=$1; shift ;;
esac
case "$bin" in /*) ;; *) bin="$PWD/$bin" ;; esac
[ -x "$bin" ] || { echo "icount: no binary at $bin" >&2; exit 1; }

vg=${QH_VALGRIND:-}
if [ -z "$vg" ]; then
    vg=${TMPDIR:-/tmp}/vg-openat2/bin/valgrind
    [ -x "$vg" ] || vg=$(command -v valgrind || true)
fi
missing=""
[ -n "$vg" ] && [ -x "$vg" ] || missing="$missing valgrind"
command -v strace >/dev/null || missing="$missing strace"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing="$missing nginx"
# shellcheck disable=SC2086
[ -z "$missing" ] || scripts/deps.sh $missing
[ -n "$vg" ] && [ -x "$vg" ] || vg=$(command -v valgrind)
PATH="$PATH:/usr/sbin"
export PATH
echo "icount: $("$vg" --version) at $vg; $(nginx -v 2>&1); binary $bin" >&2
exec nice python3 bench/icount.py --binary "$bin" --valgrind "$vg" "$@"
