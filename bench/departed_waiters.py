#!/usr/bin/env python3
"""What a stalled write of one name costs the service: a client announces 2 MiB to /write?path=P,
sends 1 MiB and goes quiet. Then:

- `leave`: 300 clients queue writes of P behind it and leave, each the way --how says; prints
  the descriptors the service holds before they come, while they wait, and 3 s after they
  left, and whether a fresh /health is answered (the service runs under a soft descriptor limit
  of 256, as a launchd job starts);
- `wait`: one more write of P is sent; prints how long it waits for its reply (up to --give-up
  seconds).

Usage: departed_waiters.py [leave|wait] [--how header|whole-close|whole-reset] [--give-up S]
The binary is QH_BINARY or build/quorrel-helper."""
import argparse
import os
import socket
import struct
import time

import qhbench

MIB = 1024 * 1024


def head(path, length):
    return (f"POST {qhbench.write_target(path)} HTTP/1.1\r\nHost: x\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stalled_holder(svc, path):
    c = socket.create_connection(("127.0.0.1", svc.port))
    c.sendall(head(path, 2 * MIB) + b"H" * MIB)
    deadline = time.time() + 5
    while not os.path.exists(path + ".tmp") and time.time() < deadline:
        time.sleep(0.01)
    return c


def health_answered(port, timeout=3.0):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        return c.recv(1024).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def leave(svc, path, how, count=300):
    before = descriptors(svc.proc.pid)
    clients = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", svc.port))
        c.sendall(head(path, 2 * MIB) if how == "header" else head(path, 5) + b"queue")
        clients.append(c)
    time.sleep(1)
    waiting = descriptors(svc.proc.pid)
    for c in clients:
        if how == "whole-reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    time.sleep(3)
    after = descriptors(svc.proc.pid)
    print(f"how={how} descriptors: before={before} waiting={waiting} 3s-after-leaving={after} "
          f"fresh /health answered={health_answered(svc.port)}")


def wait(svc, path, give_up):
    c = socket.create_connection(("127.0.0.1", svc.port))
    start = time.perf_counter()
    c.sendall(head(path, 5) + b"later")
    c.settimeout(give_up)
    try:
        reply = c.recv(1024)
        took = time.perf_counter() - start
        status = reply.split(b"\r\n", 1)[0].decode()
        print(f"write of the stalled name answered after {took:.2f}s: {status}")
    except socket.timeout:
        print(f"write of the stalled name: no reply within {give_up:.0f}s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["leave", "wait"])
    ap.add_argument("--how", choices=["header", "whole-close", "whole-reset"], default="header")
    ap.add_argument("--give-up", type=float, default=90)
    args = ap.parse_args()
    svc = qhbench.Service(launcher=("prlimit", "--nofile=256:"))
    try:
        path = os.path.join(svc.root, "p.bin")
        holder = stalled_holder(svc, path)
        if args.what == "leave":
            leave(svc, path, args.how)
        else:
            wait(svc, path, args.give_up)
        holder.close()
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
