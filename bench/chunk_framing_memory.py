#!/usr/bin/env python3
"""Resident memory of the service while one client sends a chunked upload whose framing never
ends: 40 MB of trailer fields after the last chunk, or a chunk-size line of 80 MB (leading
zeros, or a chunk extension). Each must be refused early, with the service staying under
32 MiB resident throughout and afterwards.

usage: bench/chunk_framing_memory.py [MB]   (QH_BINARY overrides build/quorrel-helper)
"""
import socket
import sys
import time
import urllib.parse

from qhbench import MIB, PeakRss, Service

BAR_KIB = 32 * 1024
PIECE = 1 << 20


def send_case(port, target, prefix, filler, total, suffix):
    """Sends prefix, `total` bytes of repeated filler and suffix; returns the status line of
    the reply (or what happened instead) and whether the service closed the connection."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST {target} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode() + prefix)
    piece = filler * (PIECE // len(filler))
    sent = 0
    try:
        while sent < total:
            n = min(len(piece), total - sent)
            s.sendall(piece[:n])
            sent += n
        s.sendall(suffix)
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.settimeout(10)
    reply = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace") or "(no reply)"
    return line, sent


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    svc = Service()
    results = []
    try:
        target = "/write?path=" + urllib.parse.quote(svc.root + "/t.bin", safe="/")
        time.sleep(0.2)
        base = svc.status("VmRSS")
        cases = [
            ("trailers", b"5\r\nhello\r\n0\r\n", b"X-Trailer: 0123456789abcdef\r\n", mb * 1000 * 1000, b"\r\n"),
            ("chunk-size zeros", b"", b"0" * 64, 2 * mb * 1000 * 1000, b"1\r\nx\r\n0\r\n\r\n"),
            ("chunk extension", b"1;ext=", b"a" * 64, 2 * mb * 1000 * 1000, b"\r\nx\r\n0\r\n\r\n"),
        ]
        with PeakRss(svc) as sampled:
            for name, prefix, filler, total, suffix in cases:
                line, sent = send_case(svc.port, target, prefix, filler, total, suffix)
                results.append((name, total, line, sent))
        peak = [sampled.peak]
        time.sleep(0.5)
        after = svc.status("VmRSS")
        hwm = svc.status("VmHWM")
        refused = True
        for name, total, line, sent in results:
            print(f"{name}: {sent} of {total} bytes sent; reply: {line}")
            status = line.split(" ")[1] if line.startswith("HTTP/") else ""
            refused = refused and status[:1] in ("4", "5")
        print(f"VmRSS before {base} KiB, peak sampled {peak[0]} KiB, after {after} KiB; VmHWM {hwm} KiB")
        ok = hwm < BAR_KIB and refused
        print(f"bar (every case refused, VmHWM < {BAR_KIB // 1024} MiB):", "met" if ok else "NOT met")
        return 0 if ok else 1
    finally:
        svc.stop()


sys.exit(main())
