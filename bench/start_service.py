#!/usr/bin/env python3
"""Starts the service as systemd would: a listening socket on descriptor 3.

usage: start_service.py BINARY HOME LOGFILE
Prints "PID PORT" once the service has logged that it is serving, then exits and leaves
the service running; stop it with kill PID.
"""
import os
import socket
import subprocess
import sys
import time

binary, home, logfile = sys.argv[1:4]
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.bind(("127.0.0.1", 0))
sock.listen(1024)
port = sock.getsockname()[1]
os.dup2(sock.fileno(), 3)
os.set_inheritable(3, True)
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
with open(logfile, "wb") as log:
    proc = subprocess.Popen([binary], pass_fds=(3,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log, env=env, cwd="/",
                            start_new_session=True)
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
