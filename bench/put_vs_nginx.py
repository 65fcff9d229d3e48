#!/usr/bin/env python3
"""One 200 MiB upload to /write and one to nginx's WebDAV PUT, side by side, with the same
client. The service flushes the file to disk before it answers; nginx does not, so its figure
is that of the page cache.
Usage: bench/put_vs_nginx.py [rounds]   (QH_BINARY overrides build/quorrel-helper)"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qhbench import Service, upload, write_target, LIMIT, MIB  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx():
    prefix = tempfile.mkdtemp(prefix="qh-nginx-")
    os.mkdir(os.path.join(prefix, "www"))
    port = free_port()
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {prefix}/www;
        client_max_body_size 0;
        location / {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
""")
    subprocess.run(["nginx", "-p", prefix, "-c", conf], check=True)
    deadline = time.time() + 5
    while not os.path.exists(os.path.join(prefix, "nginx.pid")):
        if time.time() > deadline:
            raise SystemExit("nginx did not start")
        time.sleep(0.01)
    pid = int(open(os.path.join(prefix, "nginx.pid")).read())
    return prefix, port, pid


def stop_nginx(prefix, pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.02)
    subprocess.run(["rm", "-rf", prefix])


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    svc = Service()
    prefix, port, pid = start_nginx()
    try:
        for r in range(rounds):
            line, _, secs = upload(svc.port, "POST", write_target(f"{svc.root}/d/put.bin"), LIMIT)
            size = os.path.getsize(f"{svc.root}/d/put.bin")
            print(f"round {r + 1} service /write: {line}, {size} bytes, {secs:.2f} s, "
                  f"{LIMIT / 1e6 / secs:.0f} MB/s (flushed to disk)")
            nline, _, nsecs = upload(port, "PUT", "/d/put.bin", LIMIT)
            nsize = os.path.getsize(f"{prefix}/www/d/put.bin")
            print(f"round {r + 1} nginx PUT:      {nline}, {nsize} bytes, {nsecs:.2f} s, "
                  f"{LIMIT / 1e6 / nsecs:.0f} MB/s (not flushed)")
    finally:
        stop_nginx(prefix, pid)
        svc.stop()


if __name__ == "__main__":
    main()
