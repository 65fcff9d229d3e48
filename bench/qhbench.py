"""Shared pieces of the hand-run write benchmarks: start the built service the way systemd
does (a listening socket on descriptor 3, a throw-away HOME), stream generated bodies without
holding them whole, and read the service's memory figures from /proc."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from fd3_launch import listening_socket, spawn  # noqa: E402

MIB = 1024 * 1024
LIMIT = 200 * MIB
HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QH_BINARY", os.path.join(HERE, "..", "build", "quorrel-helper"))


class Service:
    def __init__(self, launcher=(), tls=False):
        """launcher: a command that execs the service in its place (prlimit, say). tls: make
        the certificate first (quorrel-helper-tls init, beside the binary), so that the port
        serves HTTPS too; its CA's path is then in `ca`."""
        self.home = tempfile.mkdtemp(prefix="qh-bench-")
        self.ca = None
        if tls:
            tool = os.path.join(os.path.dirname(BINARY), "quorrel-helper-tls")
            out = subprocess.run([tool, "init"], env={"HOME": self.home, "PATH": "/usr/bin:/bin"},
                                 capture_output=True, text=True, check=True)
            self.ca = out.stdout.strip().splitlines()[-1]
        lsock = listening_socket()
        self.port = lsock.getsockname()[1]
        # The log goes to a file beside the cache, as a launchd job's StandardErrorPath would
        # put it; QH_BENCH_LOG=tmpfs puts it in /dev/shm instead, to tell the service's own
        # stalls from those of its log writes on the disk that the uploads keep busy.
        log_dir = "/dev/shm" if os.environ.get("QH_BENCH_LOG") == "tmpfs" else self.home
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="qh-log-", dir=log_dir), "service.log")
        log = open(self.log_path, "wb")
        self.proc = spawn(
            [*launcher, BINARY], lsock, env={"HOME": self.home, "PATH": "/usr/bin:/bin"}, cwd="/",
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        lsock.close()
        log.close()
        deadline = time.time() + 5
        while b"launchd-activated on" not in open(self.log_path, "rb").read():
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("service did not start: " + open(self.log_path).read())
            time.sleep(0.01)
        self.root = os.path.realpath(
            os.path.join(self.home, "Library/Application Support/Quorrel/Cache"))

    def status(self, field):
        """VmRSS, VmHWM, ... of the service in KiB."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.home, os.path.dirname(self.log_path)])


class PeakRss:
    """Samples the service's VmRSS (KiB) every 5 ms on a thread of its own while the block runs,
    keeping the highest value seen in `peak`; VmHWM says the same only since start-up."""

    def __init__(self, svc):
        self.svc = svc
        self.peak = svc.status("VmRSS")
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._done.is_set():
            self.peak = max(self.peak, self.svc.status("VmRSS"))
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        return False


def upload(port, method, target, size, piece=MIB, tls=None):
    """Sends a body of `size` bytes with a Content-Length, in `piece`-sized sends of one reused
    buffer; returns (status line, response text, seconds from first byte sent to reply). tls:
    an ssl.SSLContext to speak HTTPS with."""
    block = bytes(range(256)) * (piece // 256)
    s = socket.create_connection(("127.0.0.1", port))
    if tls is not None:
        s = tls.wrap_socket(s, server_hostname="127.0.0.1")
    start = time.perf_counter()
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n"
              "Connection: close\r\n\r\n".encode())
    left = size
    view = memoryview(block)
    while left > 0:
        n = min(left, len(block))
        s.sendall(view[:n])
        left -= n
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    elapsed = time.perf_counter() - start
    s.close()
    text = reply.decode(errors="replace")
    return text.split("\r\n", 1)[0], text, elapsed


def write_target(path):
    return "/write?path=" + urllib.parse.quote(path, safe="/")
