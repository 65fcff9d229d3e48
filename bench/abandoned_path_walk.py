#!/usr/bin/env python3
"""Another client's 3-byte write, and /health, while abandoned deep-path probes are judged.

A chain of DEPTH nested directories R/n/n/.../n is made with /ensure-dir. Each round,
PROBES clients each send GET /file with a path that walks down the whole chain and then
".." (so the whitelist must walk it; about 2 bytes a level, ~4 KB at the default depth) and
close their connection at once, with a reset (--close reset) or an orderly close (--close fin,
which the service cannot tell from a client that half-closed to wait for its reply). Right
after the last probe is sent, a fresh client posts a 3-byte /write and another asks /health;
the script prints each one's latency per round and the median and worst over ROUNDS.

Usage: bench/abandoned_path_walk.py [--probes 30] [--depth 1970] [--rounds 5]
                                    [--close reset|fin]
(QH_BINARY overrides build/quorrel-helper)"""
import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qhbench import Service  # noqa: E402


def read_reply(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ")[1])


def timed(port, request):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.perf_counter()
    s.sendall(request)
    status = read_reply(s)
    took = time.perf_counter() - start
    s.close()
    return status, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probes", type=int, default=30)
    ap.add_argument("--depth", type=int, default=1970)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--close", choices=["reset", "fin"], default="reset")
    args = ap.parse_args()
    svc = Service()
    try:
        chain = svc.root + "/n" * args.depth
        q = urllib.parse.quote(chain, safe="/")
        status, _ = timed(svc.port, f"POST /ensure-dir?path={q} HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 0\r\n\r\n".encode())
        if status != 200:
            raise SystemExit(f"could not make the chain: {status}")
        probe_path = urllib.parse.quote(chain + "/../x", safe="/")
        probe = f"GET /file?path={probe_path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        write = (f"POST /write?path={urllib.parse.quote(svc.root, safe='/')}/w.txt HTTP/1.1\r\n"
                 "Host: x\r\nContent-Length: 3\r\n\r\nabc").encode()
        health = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        print(f"{args.probes} probes of {len(probe)} bytes per round, chain depth {args.depth}, "
              f"closed by {args.close}; binary {os.path.realpath(os.environ.get('QH_BINARY', 'build/quorrel-helper'))}")
        writes, healths = [], []
        for r in range(args.rounds):
            socks = []
            for _ in range(args.probes):
                c = socket.create_connection(("127.0.0.1", svc.port))
                c.sendall(probe)
                socks.append(c)
            for c in socks:
                if args.close == "reset":
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            out = {}
            th = threading.Thread(target=lambda: out.update(h=timed(svc.port, health)))
            th.start()
            ws, wt = timed(svc.port, write)
            th.join()
            hs, ht = out["h"]
            writes.append(wt)
            healths.append(ht)
            print(f"round {r + 1}: write {ws} in {wt * 1000:.1f} ms, /health {hs} in {ht * 1000:.1f} ms")
            time.sleep(max(1.0, wt * 2))  # let what is left of the round drain
        print(f"write:   median {statistics.median(writes) * 1000:.1f} ms, worst {max(writes) * 1000:.1f} ms")
        print(f"/health: median {statistics.median(healths) * 1000:.1f} ms, worst {max(healths) * 1000:.1f} ms")
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        svc.stop()


if __name__ == "__main__":
    main()
