#!/usr/bin/env python3
"""How the service's own work on one request grows with the request's bytes, for the shapes a
client controls: a path of runs of "/", of "." or "a/.." elements, of percent escapes, of
control bytes (escaped in the log), a query of many pieces, many header fields, a target that
is cleaned and redirected, and a write whose name is a run of combining marks. Each shape is
sent at 100, 200, 400 and 800 KB (the header limit is 1 MiB); the best of three round trips is
printed. Work that grows with the bytes doubles with them; anything that grows faster shows.

usage: bench/request_shapes.py   (QH_BINARY overrides build/quorrel-helper)
"""
import re
import socket
import time
import urllib.parse

from qhbench import Service


def round_trip(port, raw):
    s = socket.create_connection(("127.0.0.1", port))
    t = time.perf_counter()
    s.sendall(raw)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head)
        if sep and m and len(body) >= int(m.group(1)):
            break
    s.close()
    return time.perf_counter() - t


def shapes(root):
    q = lambda x: urllib.parse.quote(x, safe="/")
    end = " HTTP/1.1\r\nHost: x\r\n\r\n"
    return {
        "runs of /": lambda n: "GET /file?path=" + q(root) + "/" * n + "x" + end,
        "runs of /.": lambda n: "GET /file?path=" + q(root) + "/." * (n // 2) + "/x" + end,
        "runs of /a/..": lambda n: "GET /file?path=" + q(root) + "/a/.." * (n // 5) + "/x" + end,
        "percent escapes": lambda n: "GET /file?path=" + q(root) + "/" + "%41" * (n // 3) + end,
        "control bytes": lambda n: "GET /file?path=" + "%01" * (n // 3) + end,
        "query pieces": lambda n: "GET /health?" + "a=b&" * (n // 4) + end,
        "header fields": lambda n: "GET /health HTTP/1.1\r\nHost: x\r\n" + "a:b\r\n" * (n // 4)
        + "\r\n",
        "unclean target": lambda n: "GET /" + "./" * (n // 2) + "health" + end,
        "combining marks": lambda n: "POST /write?path=" + q(root + "/" + "\u0301\u0316" * (n // 12))
        + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx",
    }


def main():
    svc = Service()
    try:
        for name, make in shapes(svc.root).items():
            row = []
            for n in (100_000, 200_000, 400_000, 800_000):
                raw = make(n).encode()
                best = min(round_trip(svc.port, raw) for _ in range(3))
                row.append(f"{n // 1000:>3} KB {best * 1000:6.1f} ms")
            print(f"{name:16s}  " + "   ".join(row))
    finally:
        svc.stop()


main()
