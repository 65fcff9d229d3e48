#!/usr/bin/env python3
"""Running out of memory under load: 40 clients send mixed traffic (/reflect and /write
uploads, /file downloads, /health with header blocks of 50,000 fields, uploads refused before
their body is read, on fresh and kept-alive connections) while the service's address-space limit
is lowered to its current size (the soft limit only, as `prlimit --pid PID --as=SIZE:` does).
A request that cannot get memory is answered 500 or closed; the service must live on, and
answer again once the limit is raised. Each round starts a fresh service.

usage: bench/oom_soak.py [ROUNDS] [SECONDS]   (QH_BINARY overrides build/quorrel-helper)
prints one line per round and exits 1 if the service ended in any round.
"""
import os
import random
import resource
import socket
import sys
import threading
import time
import urllib.parse

from bench import read_response
from qhbench import Service

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 4.0
CLIENTS = 40
FIELDS = 50_000


def requests_for(svc):
    root = svc.root
    q = lambda p: urllib.parse.quote(p, safe="")
    big = b"x" * (256 * 1024)
    with open(os.path.join(root, "f.bin"), "wb") as f:
        f.write(os.urandom(512 * 1024))
    fields = b"".join(b"a%d:b\r\n" % i for i in range(FIELDS))
    return [
        b"POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(big) + big,
        b"POST /write?path=%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
        % (q(root + "/w%d.bin").encode(), len(big)) + big,
        b"GET /file?path=%s HTTP/1.1\r\nHost: x\r\n\r\n" % q(root + "/f.bin").encode(),
        b"GET /health HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n",
        # Refused before its body is read: the connection closes and lingers.
        b"POST /write?path=%s HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n"
        % q(root + "/big.bin").encode() + big,
    ]


def read_reply(s):
    """The status of one reply, its body read whole; None when the connection closed first."""
    try:
        return read_response(s)[0]
    except (OSError, ConnectionError, ValueError, IndexError):
        return None


def client(svc, reqs, stop, tally, lock, seed):
    rnd = random.Random(seed)
    s = None
    while not stop.is_set():
        i = rnd.randrange(len(reqs))
        req = reqs[i].replace(b"w%d", b"w" + str(seed).encode())
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            s.sendall(req)
            status = read_reply(s)
        except OSError:
            status = None
        with lock:
            tally[status] = tally.get(status, 0) + 1
        if status is None or i == 4 or rnd.random() < 0.3:
            if s is not None:
                s.close()
            s = None
    if s is not None:
        s.close()


def one_round(n):
    svc = Service()
    try:
        reqs = requests_for(svc)
        stop = threading.Event()
        tally, lock = {}, threading.Lock()
        threads = [threading.Thread(target=client, args=(svc, reqs, stop, tally, lock, n * 100 + k))
                   for k in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        soft, hard = resource.prlimit(svc.proc.pid, resource.RLIMIT_AS)
        size = svc.status("VmSize") * 1024
        resource.prlimit(svc.proc.pid, resource.RLIMIT_AS, (size, hard))
        deadline = time.time() + SECONDS
        while time.time() < deadline and svc.proc.poll() is None:
            time.sleep(0.05)
        try:
            resource.prlimit(svc.proc.pid, resource.RLIMIT_AS, (soft, hard))
        except ProcessLookupError:
            pass
        stop.set()
        for t in threads:
            t.join()
        after = None
        if svc.proc.poll() is None:
            try:
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                after = read_response(s)[0]
                s.close()
            except (OSError, ConnectionError):
                pass
        log = open(svc.log_path, "rb").read().decode("utf-8", "replace")
        oom = log.count("connection error: std::bad_alloc")
        died = svc.proc.poll()
        if died is not None:
            tail = "\n    ".join(log.strip().splitlines()[-3:])
            print(f"round {n}: service ENDED (status {died}); replies {tally}\n    {tail}")
            return False
        print(f"round {n}: service lived (limit {size >> 20} MiB); replies {tally}; "
              f"{oom} connections ended out of memory; /health afterwards {after}")
        return after == 200
    finally:
        svc.stop()


def main():
    results = [one_round(n) for n in range(1, ROUNDS + 1)]
    print(f"{results.count(True)} of {ROUNDS} rounds survived")
    return 0 if all(results) else 1


sys.exit(main())
