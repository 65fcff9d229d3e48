#!/usr/bin/env python3
"""Starts a program with a listening TCP socket on descriptor 3, as a socket-activating
service manager does: socket, bind, listen, dup2 onto 3, exec.

    fd3_launch.py [--host 127.0.0.1] [--port 0] -- program [args...]

Port 0 picks a free port; the service names the address it adopted in its start-up line
("launchd-activated on 127.0.0.1:PORT (build ...)"), which is how callers learn the port.
LISTEN_FDS and LISTEN_PID are set as systemd sets them, although the service ignores them.
"""
import argparse
import os
import socket
import sys


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no program given")

    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.host, a.port))
    s.listen(128)
    if s.fileno() != 3:
        os.dup2(s.fileno(), 3, inheritable=True)
        s.close()
    else:
        os.set_inheritable(3, True)

    env = dict(os.environ)
    env["LISTEN_FDS"] = "1"
    env["LISTEN_PID"] = str(os.getpid())  # exec keeps the pid
    os.execvpe(cmd[0], cmd, env)
    return 127


if __name__ == "__main__":
    sys.exit(main())
