#!/usr/bin/env bash
# Throughput of GET /file against nginx serving the same cache root, side by side.
# usage: bench/file_vs_nginx.sh [BINARY...]   (default: build/quorrel-helper)
# Each binary and nginx are measured with wrk -t1 -c64 --timeout 30s for DURATION (default 5s) on a
# 4 KiB and a 16 MiB file; the runs alternate so a noisy neighbour hits both alike.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/../build/quorrel-helper"
duration=${DURATION:-5s}
work=$(mktemp -d /tmp/qh-bench-XXXXXX)
chmod 755 "$work"  # nginx workers run as nobody
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

declare -A port
n=0
mkdir -p "$work/home"
for bin in "$@"; do
    n=$((n + 1))
    # One HOME for all, so every service allows the same cache root.
    read -r pid p < <(python3 "$here/start_service.py" "$(realpath "$bin")" "$work/home" "$work/service$n.log")
    pids+=("$pid")
    port[$n]=$p
done
root="$work/home/Library/Application Support/Quorrel/Cache"
chmod -R a+rX "$work/home"
head -c 4096 /dev/urandom > "$root/4k.bin"
head -c $((16 << 20)) /dev/urandom > "$root/16m.bin"

nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nport;
        root "$root";
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=("$!")
sleep 0.5
curl -sf -o /dev/null "http://127.0.0.1:$nport/4k.bin" || { echo "nginx did not start" >&2; exit 1; }

enc() { python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1]))' "$1"; }
run() {  # label url
    local out
    out=$(wrk -t1 -c64 -d"$duration" --timeout 30s "$2")
    printf '%-34s %12s req/s %12s/s  %s\n' "$1" \
        "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
        "$(awk '/Transfer\/sec/ {print $2}' <<<"$out")" \
        "$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")"
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for file in 4k.bin 16m.bin; do
    for i in $(seq 1 "$n"); do
        run "service[$i] $(basename "${!i}") $file" "http://127.0.0.1:${port[$i]}/file?path=$(enc "$root/$file")"
    done
    run "nginx $file" "http://127.0.0.1:$nport/$file"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
