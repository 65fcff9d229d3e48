#!/usr/bin/env python3
"""Starts a program with a listening TCP socket on descriptor 3, as a socket-activating
service manager does: socket, bind, listen, dup2 onto 3, exec.

    fd3_launch.py [--host 127.0.0.1] [--port 0] -- program [args...]

Port 0 picks a free port; the service names the address it adopted in its start-up line
("launchd-activated on 127.0.0.1:PORT (build ...)"), which is how callers learn the port.
LISTEN_FDS and LISTEN_PID are set as systemd sets them, although the service ignores them.

As a module it is the one launcher of the tests and the benchmarks:

    sock = listening_socket()              # 127.0.0.1, a free port
    proc = spawn([binary], sock, env=...)  # a subprocess.Popen; the keyword arguments are Popen's
    pid = spawn_logging([binary], env, "out.log", sock)  # for timing a start: see there
"""
import argparse
import fcntl
import os
import socket
import subprocess
import sys


def listening_socket(host="127.0.0.1", port=0, backlog=1024):
    """A TCP socket bound to (host, port) and listening; port 0 picks a free one."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(backlog)
    return s


def onto_fd3(fd):
    """Makes descriptor 3 an inheritable copy of fd. A descriptor that already is 3 keeps its
    close-on-exec flag through dup2, so it is cleared by hand."""
    if fd != 3:
        os.dup2(fd, 3, inheritable=True)
    else:
        os.set_inheritable(3, True)


def _only_fd3(fd):
    onto_fd3(fd)
    # Close-on-exec rather than closed: the child still reports a failed exec through one.
    for other in range(4, 1024):
        try:
            os.set_inheritable(other, False)
        except OSError:
            pass


def spawn(argv, sock, **popen_args):
    """Starts argv with sock as its descriptor 3 and returns the Popen. The child keeps its
    standard descriptors and 3, and nothing else; this process's own descriptor 3, if it has
    one, is left alone. Popen's close_fds cannot be used: it would close 3 after the move."""
    fd = sock.fileno()
    return subprocess.Popen(argv, close_fds=False, preexec_fn=lambda: _only_fd3(fd), **popen_args)


def spawn_logging(argv, env, out_path, sock=None):
    """Starts argv with standard input from /dev/null, standard output and error appended to
    out_path and, when given, sock as descriptor 3; returns the pid for the caller to wait on.
    posix_spawn runs no Python in the child (spawn's hook does), so the time from here to a
    first reply is the program's start and not the launcher's: the benchmarks time it."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
        (os.POSIX_SPAWN_DUP2, 1, 2),
    ]
    high = None
    if sock is not None:
        # Moved above the standard descriptors first so the opens above cannot clobber it;
        # dup2 onto 3 then clears close-on-exec on the copy the child keeps. Every other
        # descriptor of this process is close-on-exec, as Python opens them.
        high = fcntl.fcntl(sock.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
        actions.append((os.POSIX_SPAWN_DUP2, high, 3))
    try:
        return os.posix_spawn(argv[0], argv, env, file_actions=actions)
    finally:
        if high is not None:
            os.close(high)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no program given")

    s = listening_socket(a.host, a.port, backlog=128)
    onto_fd3(s.fileno())
    if s.fileno() != 3:
        s.close()

    env = dict(os.environ)
    env["LISTEN_FDS"] = "1"
    env["LISTEN_PID"] = str(os.getpid())  # exec keeps the pid
    os.execvpe(cmd[0], cmd, env)
    return 127


if __name__ == "__main__":
    sys.exit(main())
