#!/usr/bin/env python3
"""Starts the service as systemd would: a listening socket on descriptor 3.

usage: start_service.py BINARY HOME LOGFILE
Prints "PID PORT" once the service has logged that it is serving, then exits and leaves
the service running; stop it with kill PID.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from fd3_launch import listening_socket, spawn  # noqa: E402

binary, home, logfile = sys.argv[1:4]
sock = listening_socket()
port = sock.getsockname()[1]
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
with open(logfile, "wb") as log:
    proc = spawn([binary], sock, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=log, env=env, cwd="/", start_new_session=True)
sock.close()
deadline = time.time() + 10
while time.time() < deadline:
    with open(logfile, "rb") as log:
        if b"launchd-activated on" in log.read():
            print(proc.pid, port)
            sys.exit(0)
    if proc.poll() is not None:
        break
    time.sleep(0.02)
sys.stderr.write("service did not start\n")
proc.kill()
sys.exit(1)
