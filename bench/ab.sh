#!/usr/bin/env bash
# Which of several builds serves one load faster, when the difference is smaller than the
# noise of a shared 2-core machine. Runs the builds in turn, ROUNDS times, each run against a
# fresh service with wrk -t1, and prints per build the median req/s and the median CPU time the
# service spent per request (all its threads), with each run's figures below.
# usage: bench/ab.sh BINARY...        (root: each run has a network namespace of its own)
#   TARGET=file|health (file: GET /file of a 4 KiB file)   CONNS=64   DURATION=4   ROUNDS=4
# A run starts only once the machine has been idle for 2 s (up to 15 min), so that another
# job's burst does not land on one build alone. The context switches are the service's loop
# thread's (its first thread): voluntary ones are waits (a lock, or no work), involuntary ones
# are preemptions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { sed -n '2,12p' "$0"; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench/ab.sh: needs root for unshare -n" >&2; exit 2; }
target=${TARGET:-file} conns=${CONNS:-64} duration=${DURATION:-4} rounds=${ROUNDS:-4}
out=$(mktemp /tmp/qh-ab-XXXXXX)
trap 'rm -f "$out"' EXIT

# Busy share of the machine, in %, over 2 s.
busy() {
    local a b
    a=($(head -1 /proc/stat)); sleep 2; b=($(head -1 /proc/stat))
    local idle=$(( (b[4] + b[5]) - (a[4] + a[5]) )) total=0 i
    for i in 1 2 3 4 5 6 7 8; do total=$(( total + b[i] - a[i] )); done
    echo $(( 100 * (total - idle) / (total + 1) ))
}
wait_quiet() {
    local deadline=$(( $(date +%s) + 900 ))
    while [ "$(busy)" -ge 5 ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "bench/ab.sh: machine never idle; running anyway" >&2; return; }
    done
}

# One run, inside its own network namespace: prints "req CPUTICKS VOL INVOL".
one_run() {
    unshare -n bash -s "$1" "$target" "$conns" "$duration" "$here" <<'RUN'
set -euo pipefail
bin=$1 target=$2 conns=$3 duration=$4 here=$5
ip link set lo up
home=$(mktemp -d /tmp/qh-ab-home-XXXXXX)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$home"' EXIT
root="$home/Library/Application Support/Quorrel/Cache"
mkdir -p "$root"
head -c 4096 /dev/urandom > "$root/small.bin"
read -r pid port < <(python3 "$here/start_service.py" "$bin" "$home" "$home/service.log")
if [ "$target" = file ]; then
    url="http://127.0.0.1:$port/file?path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/"))' "$root/small.bin")"
else
    url="http://127.0.0.1:$port/health"
fi
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
requests=$(wrk -t1 -c"$conns" -d"${duration}s" "$url" | awk '/requests in/ {print $1}')
after=$(ticks)
ctx=$(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v, n}' "/proc/$pid/task/$pid/status")
echo "$requests $((after - before)) $ctx"
RUN
}

for round in $(seq "$rounds"); do
    for bin in "$@"; do
        wait_quiet
        echo "$bin $(one_run "$(realpath "$bin")")" >> "$out"
    done
done

python3 - "$out" "$duration" "$(getconf CLK_TCK)" <<'PY'
import statistics, sys
path, duration, hz = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
runs = {}
for line in open(path):
    binary, req, ticks, vol, invol = line.split()
    req = int(req)
    runs.setdefault(binary, []).append((req / duration, int(ticks) / hz * 1e6 / req, vol, invol))
for binary, rs in runs.items():
    print(f"{binary}: median {statistics.median(r[0] for r in rs):,.0f} req/s, "
          f"{statistics.median(r[1] for r in rs):.2f} µs CPU per request")
    for r in rs:
        print(f"    {r[0]:,.0f} req/s  {r[1]:.2f} µs/req  loop thread context switches: {r[2]} waits, {r[3]} preemptions")
PY
