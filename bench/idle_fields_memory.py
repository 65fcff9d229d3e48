#!/usr/bin/env python3
"""Resident memory that idle keep-alive connections hold after a request with a very large
number of header fields: each of 40 connections sends one GET /health whose header block holds
200,000 fields (within the 1 MiB + 4 KiB limit), reads its reply, and stays open. A connection
should hold only a small footprint between requests.

usage: bench/idle_fields_memory.py [CONNECTIONS] [FIELDS]   (QH_BINARY overrides build/quorrel-helper)
"""
import socket
import sys
import time

from bench import read_response
from qhbench import MIB, Service

CONNECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 40
FIELDS = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
BAR_KIB = 16 * 1024


def main():
    block = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * FIELDS + b"\r\n"
    svc = Service()
    try:
        warm = socket.create_connection(("127.0.0.1", svc.port))
        for _ in range(3):
            warm.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            read_response(warm)
        time.sleep(0.2)
        base = svc.status("VmRSS")
        conns = []
        statuses = set()
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", svc.port))
            s.sendall(block)
            statuses.add(read_response(s)[0])
            conns.append(s)
        # The connections now sit idle, each after its reply.
        time.sleep(1.0)
        idle = svc.status("VmRSS")
        hwm = svc.status("VmHWM")
        # Each connection still answers: it was kept alive, not closed.
        for s in conns:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            statuses.add(read_response(s)[0])
        print(f"{CONNECTIONS} connections, {FIELDS} header fields each ({len(block)} bytes), replies: {sorted(statuses)}")
        print(f"VmRSS before {base} KiB, with the connections idle {idle} KiB (+{idle - base} KiB), VmHWM {hwm} KiB")
        ok = idle - base < BAR_KIB and statuses == {200}
        print(f"bar (idle connections add < {BAR_KIB // 1024} MiB):", "met" if ok else "NOT met")
        for s in conns:
            s.close()
        return 0 if ok else 1
    finally:
        svc.stop()


sys.exit(main())
