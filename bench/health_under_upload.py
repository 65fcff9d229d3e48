#!/usr/bin/env python3
"""/health latency while 4 clients each upload 200 MiB to /write. Uploaders run as separate
processes so the prober's timings do not wait on this interpreter's lock; the prober sends
GET /health on one keep-alive connection every 2 ms until every upload has its reply.
Usage: bench/health_under_upload.py [uploaders]   (QH_BINARY overrides build/quorrel-helper)"""
import multiprocessing as mp
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qhbench import Service, upload, write_target, LIMIT, MIB  # noqa: E402


def uploader(port, path, out):
    line, text, secs = upload(port, "POST", write_target(path), LIMIT)
    out.put((line, secs))


def probe(sock, buf):
    start = time.perf_counter()
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    while b"\r\n\r\nok" not in buf[0]:
        buf[0] += sock.recv(4096)
    buf[0] = buf[0][buf[0].index(b"\r\n\r\nok") + 6:]
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    svc = Service()
    try:
        s = socket.create_connection(("127.0.0.1", svc.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = [b""]
        for _ in range(50):
            probe(s, buf)
        idle = sorted(probe(s, buf) for _ in range(500))
        out = mp.Queue()
        procs = [mp.Process(target=uploader, args=(svc.port, f"{svc.root}/up{i}/big.bin", out))
                 for i in range(n)]
        start = time.perf_counter()
        for p in procs:
            p.start()
        lat = []
        while any(p.is_alive() for p in procs) or len(lat) == 0:
            lat.append(probe(s, buf))
            time.sleep(0.002)
        wall = time.perf_counter() - start
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        lat.sort()

        def pct(xs, q):
            return xs[min(len(xs) - 1, int(q * len(xs)))] * 1000

        print(f"uploads: {[r[0] for r in results]}")
        print(f"{n} x {LIMIT // MIB} MiB stored in {wall:.1f} s wall, "
              f"aggregate {n * LIMIT / MIB / wall:.0f} MiB/s (fsync included)")
        print(f"idle   /health: n={len(idle)} p50={pct(idle, .5):.3f} ms p99={pct(idle, .99):.3f} ms")
        print(f"loaded /health: n={len(lat)} p50={pct(lat, .5):.3f} ms p99={pct(lat, .99):.3f} ms "
              f"max={lat[-1] * 1000:.3f} ms mean={statistics.mean(lat) * 1000:.3f} ms")
        print("bar (p99 < 10 ms):", "met" if pct(lat, .99) < 10 else "NOT met")
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
