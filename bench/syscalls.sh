#!/bin/sh
# System calls the service makes per request, by kind, for /file (a small file, a path through
# a link) and /write (a new file, a replaced file), counted with strace on every thread.
#   bench/syscalls.sh [BINARY] [REQUESTS]
# The figures are per request: the totals over REQUESTS requests, divided, so that start-up
# and the accept of each connection show as fractions.
set -eu
cd "$(dirname "$0")/.."
bin=${1:-build/quorrel-helper}
n=${2:-200}
command -v strace >/dev/null || scripts/deps.sh strace
command -v curl >/dev/null || scripts/deps.sh curl

home=$(mktemp -d)
pid=""
trap 'kill $pid 2>/dev/null || true; rm -rf "$home"' EXIT
root="$home/Library/Application Support/Quorrel/Cache"
mkdir -p "$root/sub"
printf 'small file' >"$root/sub/a.txt"
ln -s sub "$root/link"
enc=$(printf '%s' "$root" | sed 's/ /%20/g')

measure() {  # name method url [body]; "@I@" in the url becomes the request's number
    log="$home/strace-$1"
    HOME="$home" python3 tests/tools/fd3_launch.py -- "$bin" 2>"$home/err" &
    pid=$!
    port=""
    while [ -z "$port" ]; do
        sleep 0.1
        port=$(sed -n 's/.*activated on 127.0.0.1:\([0-9]*\).*/\1/p' "$home/err")
    done
    # Attached once serving, so that start-up is not counted; -f takes in every thread.
    strace -f -qq -c -o "$log" -p "$pid" &
    tracer=$!
    sleep 0.5
    i=0
    while [ $i -lt "$n" ]; do
        url=$(printf '%s' "$3" | sed "s/@I@/$i/")
        if [ -n "${4:-}" ]; then
            curl -s -o /dev/null -X "$2" --data-binary "$4" "http://127.0.0.1:$port$url"
        else
            curl -s -o /dev/null -X "$2" "http://127.0.0.1:$port$url"
        fi
        i=$((i + 1))
    done
    sleep 0.5
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    # Idle threads' futex waits are no request's work; leave them out.
    awk -v n="$n" -v name="$1" '
        $1 ~ /^[0-9.]+$/ && $NF != "total" && $NF != "futex" { calls[$NF] = $4 }
        END {
            total = 0; line = ""
            for (c in calls) { total += calls[c]; if (calls[c] / n >= 0.5) line = line sprintf(" %s=%.1f", c, calls[c] / n) }
            printf "%-12s %5.1f calls/request:%s\n", name, total / n, line
        }' "$log"
}

measure file-plain GET "/file?path=$enc/sub/a.txt"
measure file-link GET "/file?path=$enc/link/a.txt"
measure write-new POST "/write?path=$enc/new/f@I@" "body"
measure write-same POST "/write?path=$enc/sub/w.txt" "body"
