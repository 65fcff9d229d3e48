#!/usr/bin/env bash
# Resident memory of the service while it sends one large file through /file.
# usage: bench/file_memory.sh [BINARY] [SIZE_MIB]   (defaults: build/quorrel-helper, 1024)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/quorrel-helper}")
size_mib=${2:-1024}
work=$(mktemp -d /tmp/qh-mem-XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

read -r pid port < <(python3 "$here/start_service.py" "$bin" "$work" "$work/service.log")
root="$work/Library/Application Support/Quorrel/Cache"
dd if=/dev/urandom of="$root/big.bin" bs=1M count="$size_mib" status=none
url="http://127.0.0.1:$port/file?path=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1]))' "$root/big.bin")"

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }
# Warm up the request path (threads, buffers) so the baseline is the idle serving state.
printf 'small' > "$root/small.bin"
for _ in 1 2 3; do curl -s -o /dev/null "${url%big.bin}small.bin"; done
base=$(kib VmRSS)
hwm_before=$(kib VmHWM)

curl -s -o /dev/null -w '%{http_code} %{size_download} bytes in %{time_total}s\n' "$url" > "$work/curl.out" &
curl_pid=$!
peak=$base
while kill -0 "$curl_pid" 2>/dev/null; do
    now=$(kib VmRSS)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.02
done
wait "$curl_pid"
hwm=$(kib VmHWM)

echo "download:       $(cat "$work/curl.out")"
echo "VmRSS idle:     $base KiB"
echo "VmRSS peak:     $peak KiB (sampled every 20 ms)"
echo "VmHWM:          $hwm_before KiB before, $hwm KiB after"
echo "growth:         $((peak - base)) KiB sampled, $((hwm - base)) KiB by VmHWM"
grep -c '200 served' "$work/service.log" >/dev/null && tail -n 1 "$work/service.log"
