#!/usr/bin/env python3
"""/health latency while clients send paths that walk the same directories again and again,
and how long a SIGTERM then takes to end the process.

The attack: /ensure-dir makes a chain of DEPTH nested directories R/n/n/.../n; each attacker
then sends, over and over on one kept-alive connection, a request whose ~0.9 MB path walks down
that chain and back up ("/.." DEPTH times) until the text is used up. Attackers run as separate
processes; the prober sends GET /health on its own kept-alive connection every 2 ms for
SECONDS seconds. Then, on a fresh service, ATTACKERS requests are put in flight at once and
SIGTERM is sent: the script prints how long the process took to end (waiting 30 s at most),
and its exit status.

Usage: bench/health_under_path_walk.py [--endpoint file|ensure-dir|write] [--attackers 3]
                                       [--seconds 15] [--depth 1000]
(QH_BINARY overrides build/quorrel-helper)"""
import argparse
import multiprocessing as mp
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qhbench import Service  # noqa: E402

TEXT_BUDGET = 900_000  # bytes of path, inside the 1 MiB + 4 KiB request head


def attack_path(root, depth):
    lap = "/n" * depth + "/.." * depth
    return root + lap * max(1, (TEXT_BUDGET - len(root)) // len(lap))


def request_bytes(endpoint, path):
    query = "path=" + urllib.parse.quote(path, safe="/")
    if endpoint == "file":
        return f"GET /file?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    if endpoint == "ensure-dir":
        return f"POST /ensure-dir?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode()
    # The walk ends on the chain's top, so the write lands beside it, in the root.
    return (f"POST /write?{query}/w.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Length: 1\r\n\r\nx").encode()


def read_reply(sock, buf):
    """Reads one reply with a Content-Length or chunked body; returns (status, buf, closed)."""
    while b"\r\n\r\n" not in buf:
        more = sock.recv(65536)
        if not more:
            return None, b"", True
        buf += more
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, v in (l.split(b":", 1) for l in lines[1:])}
    if b"content-length" in fields:
        n = int(fields[b"content-length"])
        while len(buf) < n:
            more = sock.recv(65536)
            if not more:
                return status, b"", True
            buf += more
        buf = buf[n:]
    elif fields.get(b"transfer-encoding") == b"chunked":
        while not buf.endswith(b"0\r\n\r\n"):  # replies here carry no trailers
            more = sock.recv(65536)
            if not more:
                return status, b"", True
            buf += more
        buf = b""
    return status, buf, fields.get(b"connection") == b"close"


def attacker(port, request, stop, counts, i):
    sock = None
    buf = b""
    while not stop.is_set():
        if sock is None:
            sock = socket.create_connection(("127.0.0.1", port))
            buf = b""
        try:
            sock.sendall(request)
            status, buf, closed = read_reply(sock, buf)
        except OSError:
            status, closed = None, True
        if status is not None:
            counts[i] += 1
        if closed:
            sock.close()
            sock = None


def probe(sock, buf):
    start = time.perf_counter()
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    while b"\r\n\r\nok" not in buf[0]:
        buf[0] += sock.recv(4096)
    buf[0] = buf[0][buf[0].index(b"\r\n\r\nok") + 6:]
    return time.perf_counter() - start


def pct(xs, q):
    return xs[min(len(xs) - 1, int(q * len(xs)))] * 1000


def ensure_chain(port, root, depth):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(request_bytes("ensure-dir", root + "/n" * depth))
    status, _, _ = read_reply(sock, b"")
    sock.close()
    if status != 200:
        raise SystemExit(f"could not make the chain: {status}")


def thread_cpu(pid, tid):
    """User and system CPU seconds of one thread of the service."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_latency(svc, request, attackers, seconds):
    s = socket.create_connection(("127.0.0.1", svc.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = [b""]
    for _ in range(50):
        probe(s, buf)
    idle = sorted(probe(s, buf) for _ in range(500))
    stop = mp.Event()
    counts = mp.Array("i", attackers)
    procs = [mp.Process(target=attacker, args=(svc.port, request, stop, counts, i)) for i in range(attackers)]
    for p in procs:
        p.start()
    time.sleep(0.5)  # every attacker has its first request in
    pid = svc.proc.pid
    loop_before = thread_cpu(pid, pid)  # the loop runs on the main thread
    all_before = sum(thread_cpu(pid, int(t)) for t in os.listdir(f"/proc/{pid}/task"))
    lat = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        lat.append(probe(s, buf))
        time.sleep(0.002)
    loop_cpu = thread_cpu(pid, pid) - loop_before
    all_cpu = sum(thread_cpu(pid, int(t)) for t in os.listdir(f"/proc/{pid}/task")) - all_before
    answered = sum(counts)
    stop.set()
    for p in procs:
        p.join(60)
        if p.is_alive():
            p.kill()
    s.close()
    lat.sort()
    print(f"idle   /health: n={len(idle)} p50={pct(idle, .5):.3f} ms p99={pct(idle, .99):.3f} ms")
    print(f"attack /health: n={len(lat)} p50={pct(lat, .5):.3f} ms p99={pct(lat, .99):.3f} ms "
          f"max={lat[-1] * 1000:.1f} ms")
    per = f", {loop_cpu / answered * 1000:.0f} ms of it per request answered" if answered else ""
    print(f"{answered} attack requests answered in {seconds} s; CPU meanwhile: loop thread "
          f"{loop_cpu:.2f} s{per}, whole process {all_cpu:.2f} s")
    return lat


def measure_stop(svc, request, attackers):
    mark = os.path.getsize(svc.log_path)
    socks = []
    for _ in range(attackers):
        c = socket.create_connection(("127.0.0.1", svc.port))
        c.sendall(request)
        socks.append(c)
    # Until the service has read them whole: each logs its request line.
    deadline = time.time() + 60
    logged = request.split(b"?")[0] + b"\n"
    while open(svc.log_path, "rb").read()[mark:].count(logged) < attackers:
        if time.time() > deadline:
            break
        time.sleep(0.01)
    start = time.perf_counter()
    svc.proc.send_signal(signal.SIGTERM)
    try:
        status = svc.proc.wait(30)
        took = f"{time.perf_counter() - start:.2f} s"
    except subprocess.TimeoutExpired:
        status, took = "none (still running, killed)", "more than 30 s"
    for c in socks:
        c.close()
    print(f"SIGTERM with {attackers} attack requests in flight: process ended after {took}, "
          f"exit status {status}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--endpoint", default="file", choices=["file", "ensure-dir", "write"])
    ap.add_argument("--attackers", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--depth", type=int, default=1000)
    args = ap.parse_args()
    for phase in (measure_latency, measure_stop):
        svc = Service()
        try:
            ensure_chain(svc.port, svc.root, args.depth)
            request = request_bytes(args.endpoint, attack_path(svc.root, args.depth))
            if phase is measure_latency:
                print(f"{args.attackers} attackers, {args.endpoint}, chain depth {args.depth}, "
                      f"request of {len(request)} bytes")
                measure_latency(svc, request, args.attackers, args.seconds)
            else:
                measure_stop(svc, request, args.attackers)
        finally:
            if svc.proc.poll() is None:
                svc.proc.kill()
            svc.stop()


if __name__ == "__main__":
    main()
