#!/usr/bin/env python3
"""Resident memory that requests held in flight cost: each of N connections sends a POST whose
request line and header block are large (within the 1 MiB + 4 KiB limit), announces a body of
one byte and withholds it, so the request waits for its body with everything it parsed in hand.
Two shapes, each in a service of its own:

  fields  a /reflect whose header block holds 209,000 short fields ("a:b"), about 1 MiB
  target  a request target of 1 MiB: a /write to a name in the cache root, with a long
          extra query parameter
  trailers  a chunked /reflect whose trailer section (1 MiB of short fields) never ends
  fields, kept alive  the fields shape sent after a first request on the same connection

A request in flight should hold at most about twice the bytes its client sent, beyond a small
fixed cost: the bar is twice the request's bytes plus 512 KiB per connection, for every shape.

usage: bench/held_request_memory.py [CONNECTIONS] [ROUNDS]   (QH_BINARY overrides build/quorrel-helper)
"""
import socket
import statistics
import sys
import time
import urllib.parse

from bench import read_response
from qhbench import MIB, Service

CONNECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
FIELDS = 209_000
# Beyond twice what the client sent, a request may hold this much.
FIXED_KIB = 512


def fields_request(svc):
    return (b"POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n" + b"a:b\r\n" * FIELDS + b"\r\n")


def target_request(svc):
    """A /write to a name in the cache root, with a long extra query parameter."""
    path = urllib.parse.quote(svc.root + "/held.bin", safe="").encode()
    head = b"POST /write?path=" + path + b"&pad= HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n"
    return head.replace(b"&pad=", b"&pad=" + b"x" * (MIB - len(head)))


def trailers_request(svc):
    """A chunked /reflect whose trailer section, 1 MiB of short fields, never ends."""
    head = b"POST /reflect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
    return head + b"a:b\r\n" * ((MIB - len(head)) // 5)


def after_first_request(svc):
    """The fields shape on a kept-alive connection that has been answered once."""
    return b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + fields_request(svc)


def settle(svc, seconds=0.3):
    """VmRSS once it has stopped moving: the service parses on its own time after the send."""
    last = svc.status("VmRSS")
    for _ in range(50):
        time.sleep(seconds)
        now = svc.status("VmRSS")
        if abs(now - last) < 64:
            return now
        last = now
    return last


def measure(request):
    svc = Service()
    try:
        warm = socket.create_connection(("127.0.0.1", svc.port))
        for _ in range(3):
            warm.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            read_response(warm)
        base = settle(svc)
        conns = []
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", svc.port))
            s.sendall(request(svc))
            conns.append(s)
        held = settle(svc)
        hwm = svc.status("VmHWM")
        # Each request is still waiting for its body: the service answers it once it comes.
        statuses = set()
        for s in conns:
            if request is after_first_request:
                statuses.add(read_response(s)[0])
            s.sendall(b"\r\n" if request is trailers_request else b"x")
            statuses.add(read_response(s)[0])
            s.close()
        per_conn = (held - base) / CONNECTIONS
        return per_conn, held - base, hwm, statuses, len(request(svc))
    finally:
        svc.stop()


def main():
    ok = True
    shapes = (("fields", fields_request), ("target", target_request), ("trailers", trailers_request),
              ("fields, kept alive", after_first_request))
    for name, request in shapes:
        results = [measure(request) for _ in range(ROUNDS)]
        per = statistics.median(r[0] for r in results)
        statuses = set().union(*(r[3] for r in results))
        print(f"{name}: {CONNECTIONS} connections, {results[0][4]} request bytes each, replies {sorted(statuses)}")
        for per_conn, total, hwm, _, _ in results:
            print(f"  held: +{total} KiB in all, {per_conn:.0f} KiB per connection, VmHWM {hwm} KiB")
        print(f"  median per connection: {per / 1024:.2f} MiB")
        ok = ok and per < 2 * results[0][4] / 1024 + FIXED_KIB and statuses == {200}
    print(f"bar (a held request adds < twice its bytes + {FIXED_KIB} KiB, every reply 200):",
          "met" if ok else "NOT met")
    return 0 if ok else 1


sys.exit(main())
