#!/usr/bin/env python3
"""HTTPS against plain HTTP on the same service and port, side by side in one run: keep-alive
/health and a 4 KiB /file (wrk: requests/s, and the service's CPU per request from /proc), a
new connection per request with a full and with a resumed TLS handshake (the service's CPU per
connection), one 200 MiB upload to /write, the memory each idle kept-alive connection holds,
and the binary's size. Figures only; run by hand on a quiet machine.

    bench/tls_vs_plain.py [--seconds 5] [--connections 8] [--idle 500]
"""
import argparse
import os
import resource
import socket
import ssl
import subprocess
import time

import qhbench

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def client_context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    return ctx


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", url],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "requests in" in line:
            total = int(line.split()[0])
    return rps, total


def keep_alive(svc, scheme, path, seconds, connections):
    before = cpu_seconds(svc.proc.pid)
    rps, total = wrk(f"{scheme}://127.0.0.1:{svc.port}{path}", seconds, connections)
    used = cpu_seconds(svc.proc.pid) - before
    return rps, used / total * 1e6


def new_connections(svc, ctx, count, resume):
    """The service's CPU per connection that asks one /health and closes."""
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    session = None
    reused = 0
    before = cpu_seconds(svc.proc.pid)
    start = time.perf_counter()
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", svc.port))
        if ctx is None:
            s = raw
        else:
            s = ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session if resume else None)
        s.sendall(request)
        while s.recv(4096):
            pass
        if ctx is not None:
            reused += s.session_reused
            session = s.session
        s.close()
    elapsed = time.perf_counter() - start
    used = cpu_seconds(svc.proc.pid) - before
    return used / count * 1e3, elapsed / count * 1e3, reused


def idle_memory(svc, ctx, count):
    """KiB of the service's resident memory per kept-alive connection idle after one /health."""
    base = svc.status("VmRSS")
    held = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", svc.port))
        s = raw if ctx is None else ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while not got.endswith(b"ok"):
            got += s.recv(4096)
        held.append(s)
    time.sleep(0.5)
    per = (svc.status("VmRSS") - base) / count
    for s in held:
        s.close()
    time.sleep(0.5)
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--handshakes", type=int, default=500)
    ap.add_argument("--idle", type=int, default=500)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    svc = qhbench.Service(tls=True)
    try:
        ctx = client_context(svc.ca)
        small = os.path.join(svc.root, "4k.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(4096))
        file_path = qhbench.write_target(small).replace("/write?", "/file?")
        print(f"{'':34} {'http':>14} {'https':>14}")
        for name, path in (("keep-alive /health", "/health"), ("keep-alive 4 KiB /file", file_path)):
            plain = keep_alive(svc, "http", path, args.seconds, args.connections)
            secure = keep_alive(svc, "https", path, args.seconds, args.connections)
            print(f"{name + ' req/s':34} {plain[0]:14.0f} {secure[0]:14.0f}")
            print(f"{name + ' CPU µs/req':34} {plain[1]:14.1f} {secure[1]:14.1f}")
        plain = new_connections(svc, None, args.handshakes, False)
        full = new_connections(svc, ctx, args.handshakes, False)
        resumed = new_connections(svc, ctx, args.handshakes, True)
        print(f"{'new connection CPU ms/conn':34} {plain[0]:14.3f} {full[0]:14.3f}  (full handshake)")
        print(f"{'':34} {'':14} {resumed[0]:14.3f}  (resumed, {resumed[2]}/{args.handshakes} resumed)")
        print(f"{'new connection wall ms/conn':34} {plain[1]:14.3f} {full[1]:14.3f} / {resumed[1]:.3f}")
        target = qhbench.write_target(os.path.join(svc.root, "big.bin"))
        rows = []
        for tls in (None, ctx):
            before = cpu_seconds(svc.proc.pid)
            status, _, elapsed = qhbench.upload(svc.port, "POST", target, qhbench.LIMIT, tls=tls)
            rows.append((status, elapsed, cpu_seconds(svc.proc.pid) - before))
        print(f"{'200 MiB /write s (service CPU s)':34} {rows[0][1]:8.2f} ({rows[0][2]:.2f}) {rows[1][1]:8.2f} ({rows[1][2]:.2f})")
        print(f"{'idle connection KiB':34} {idle_memory(svc, None, args.idle):14.1f} {idle_memory(svc, ctx, args.idle):14.1f}")
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
