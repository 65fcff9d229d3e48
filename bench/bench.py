#!/usr/bin/env python3
"""Measures quorrel-helper against nginx serving the same cache directory.

Both servers run side by side on loopback ports; every scenario is run against one and then
the other, and the whole sequence is repeated (alternating which goes first) so that drift
of a shared machine hits both alike. Started by bench/run.sh, which installs the tools and
builds the binary; run it through that script.
"""

import argparse
import atexit
import datetime
import fcntl
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from fd3_launch import listening_socket, spawn_logging  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HZ = os.sysconf("SC_CLK_TCK")
NCPU = os.cpu_count() or 1
HAVE_PROC = os.path.isdir("/proc/self")

PNG_SIGNATURE = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A])
IEND = bytes([0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82])

# Every process this script starts, so that an exit by any route stops them all.
STARTED = set()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------------------
# processes

def spawn(argv, env, out_path, sock=None):
    """Starts argv with stdout and stderr appended to out_path and, when given, sock as
    descriptor 3: the way systemd (or any launcher) hands the service its socket."""
    pid = spawn_logging(argv, env, out_path, sock)
    STARTED.add(pid)
    return pid


def stop(pid, sig=signal.SIGTERM, timeout=10.0):
    if pid not in STARTED:
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    while True:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.002)
    STARTED.discard(pid)


def stop_all():
    for pid in list(STARTED):
        stop(pid, timeout=5.0)


def proc_fields(pid, tid=None):
    """The fields of /proc/PID/stat after the command name, or of one thread's with tid."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path) as f:
        s = f.read()
    return s[s.rindex(")") + 2:].split()


def cpu_ticks(pids):
    if not HAVE_PROC:
        return None
    total = 0
    for pid in pids:
        fields = proc_fields(pid)
        total += int(fields[11]) + int(fields[12])  # utime, stime: all threads
    return total


def main_thread_ticks(pid):
    """utime + stime of a process's main thread alone."""
    if not HAVE_PROC or pid is None:
        return None
    fields = proc_fields(pid, pid)
    return int(fields[11]) + int(fields[12])


def status_kib(pid, key):
    if not HAVE_PROC:
        return None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def reset_peak_rss(pid):
    """Resets VmHWM so that the next reading shows the peak of what follows only."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def machine_ticks():
    """(busy, total) jiffies of all CPUs: shows how much else was running on the machine."""
    if not HAVE_PROC:
        return None
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if int(proc_fields(int(name))[1]) == pid:
                    kids.append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    return kids


# ----------------------------------------------------------------------------------------
# a minimal HTTP/1.1 client: exact, and cheap enough not to colour the timings it takes

def read_response(sock, head_only=False):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the response header")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if head_only or status == 304:
        return status, headers, b""
    if "content-length" in headers:
        n = int(headers["content-length"])
        parts = [rest]
        got = len(rest)
        while got < n:
            chunk = sock.recv(min(1 << 20, n - got))
            if not chunk:
                raise ConnectionError("connection closed in the middle of the body")
            parts.append(chunk)
            got += len(chunk)
        return status, headers, b"".join(parts)
    if headers.get("transfer-encoding", "").lower() == "chunked":
        raise ValueError("chunked replies are not expected here")
    return status, headers, rest


def request(port, method, target, body=b"", keep=False, timeout=30.0, headers=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body or method in ("POST", "PUT"):
            head += f"Content-Length: {len(body)}\r\n"
        if not keep:
            head += "Connection: close\r\n"
        sock.sendall(head.encode() + b"\r\n" + body)
        return read_response(sock, head_only=(method == "HEAD"))
    finally:
        sock.close()


def wait_ready(port, timeout=10.0, attempt=2.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            status, _, body = request(port, "GET", "/health", timeout=attempt)
            if status == 200 and body == b"ok":
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"nothing answers /health on port {port}")
        time.sleep(0.01)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ----------------------------------------------------------------------------------------
# the two servers

class Service:
    name = "service"
    write_method = "POST"

    def __init__(self, binary, home, root, logpath):
        self.binary, self.home, self.root, self.logpath = binary, home, root, logpath
        self.pid = None
        self.port = None

    def spawn(self):
        """Spawns a fresh process on a fresh socket; returns the moment of the spawn."""
        sock = listening_socket(backlog=4096)
        self.port = sock.getsockname()[1]
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        t0 = time.perf_counter()
        self.pid = spawn([self.binary], env, self.logpath, sock)
        # The child has its own copy: ours would only keep accepting into a dead backlog.
        sock.close()
        return t0

    def start(self):
        self.spawn()
        wait_ready(self.port)

    def stop(self):
        if self.pid:
            stop(self.pid)
            self.pid = None

    def pids(self):
        return [self.pid]

    def loop_thread(self):
        # The event loop runs on the main thread; the others are the pool for blocking
        # file-system work, so the loop's own share says whether the server was saturated.
        return self.pid

    def mem_pid(self):
        return self.pid

    def file_target(self, abspath):
        return "/file?path=" + urllib.parse.quote(abspath, safe="/")

    def write_prefix(self, absdir):
        return "/write?path=" + urllib.parse.quote(absdir + "/t", safe="/")

    def write_target(self, abspath):
        return "/write?path=" + urllib.parse.quote(abspath, safe="/")


class Nginx:
    name = "nginx"
    write_method = "PUT"

    def __init__(self, tmp, root):
        self.tmp = os.path.join(tmp, "nginx")
        os.makedirs(self.tmp, exist_ok=True)
        self.root = root
        self.pid = None
        self.worker = None
        self.port = free_port()
        self.conf = os.path.join(self.tmp, "nginx.conf")
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            text = f.read()
        # Run as root, nginx would hand its worker to "nobody", who cannot write the cache.
        user = "user root;" if os.geteuid() == 0 else ""
        for k, v in {"@USER@": user, "@TMP@": self.tmp, "@PORT@": str(self.port),
                     "@ROOT@": root}.items():
            text = text.replace(k, v)
        with open(self.conf, "w") as f:
            f.write(text)
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.logpath = os.path.join(self.tmp, "nginx-stdout.log")

    def spawn(self):
        t0 = time.perf_counter()
        self.pid = spawn([self.binary, "-p", self.tmp, "-c", self.conf,
                          "-e", os.path.join(self.tmp, "nginx-error.log")],
                         {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, self.logpath)
        return t0

    def start(self):
        self.spawn()
        wait_ready(self.port)
        deadline = time.monotonic() + 5
        while HAVE_PROC and not self.worker:
            kids = children_of(self.pid)
            self.worker = kids[0] if kids else None
            if time.monotonic() > deadline:
                raise RuntimeError("nginx has no worker process")

    def stop(self):
        if self.pid:
            # The master ends its worker on the way out; waiting on the master covers both.
            stop(self.pid)
            self.pid = None
            self.worker = None

    def pids(self):
        return [p for p in (self.pid, self.worker) if p]

    def loop_thread(self):
        return self.worker

    def mem_pid(self):
        return self.worker

    def file_target(self, abspath):
        return urllib.parse.quote("/" + os.path.relpath(abspath, self.root))

    def write_prefix(self, absdir):
        return urllib.parse.quote("/" + os.path.relpath(absdir, self.root) + "/t")

    def write_target(self, abspath):
        return self.file_target(abspath)


# ----------------------------------------------------------------------------------------
# fixtures

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def make_png(size):
    """A valid 1x1 PNG padded with a private ancillary chunk to exactly `size` bytes."""
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    idat = png_chunk(b"IDAT", zlib.compress(b"\x00\xff\x80\x00"))
    fixed = len(PNG_SIGNATURE) + len(ihdr) + len(idat) + 12 + len(IEND)
    pad = png_chunk(b"qbNc", os.urandom(size - fixed))
    data = PNG_SIGNATURE + ihdr + idat + pad + IEND
    assert len(data) == size and data.endswith(IEND)
    return data


def make_fixtures(root, tmp, upload_size):
    fx = {}
    os.makedirs(root, exist_ok=True)
    plain = b"not a png: " + os.urandom(4096 - 11)
    for name, data in (("small.bin", plain), ("medium.png", make_png(64 * 1024)),
                       ("large.png", make_png(16 * 1024 * 1024))):
        path = os.path.join(root, "fixtures", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        fx[name] = path
    body = os.path.join(tmp, "body-64k.bin")
    with open(body, "wb") as f:
        f.write(os.urandom(64 * 1024))
    fx["body64k"] = body
    upload = os.path.join(tmp, "upload.bin")
    with open(upload, "wb") as f:
        left = upload_size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n
    fx["upload"] = upload
    for d in ("writes-service", "writes-nginx", "uploads"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    return fx


def prepare(name, upload_size, keep):
    """What a measuring run stands on: every process it starts stopped on any exit, and a
    temp dir with a HOME whose cache holds the fixtures. Returns (tmp, home, root, fx) with
    the cache's paths resolved, as the servers see them."""
    atexit.register(stop_all)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    tmp = tempfile.mkdtemp(prefix=f"qh-{name}-")
    if not keep:
        atexit.register(shutil.rmtree, tmp, True)
    home = os.path.join(tmp, "home")
    root = os.path.join(home, "Library", "Application Support", "Quorrel", "Cache")
    log(f"{name}: temp dir {tmp}; making fixtures")
    fx = make_fixtures(root, tmp, upload_size)
    root = os.path.realpath(root)
    fx = {k: (os.path.realpath(v) if k not in ("body64k", "upload") else v)
          for k, v in fx.items()}
    return tmp, home, root, fx


def check_server(srv, root, fx):
    """Fails loudly when a server does not do what the scenarios assume, so that a broken
    build or config shows as an error instead of as a fast result."""
    status, headers, body = request(srv.port, "GET", "/health")
    if status != 200 or body != b"ok":
        raise RuntimeError(f"{srv.name}: /health answered {status} {body[:40]!r}")
    if headers.get("access-control-allow-origin") != "*":
        raise RuntimeError(f"{srv.name}: /health lacks the CORS header")
    for name in ("small.bin", "medium.png", "large.png"):
        with open(fx[name], "rb") as f:
            want = f.read()
        status, _, body = request(srv.port, "GET", srv.file_target(fx[name]))
        if status != 200 or body != want:
            raise RuntimeError(f"{srv.name}: GET {name} gave {status}, {len(body)} bytes")
    with open(fx["body64k"], "rb") as f:
        want = f.read()
    dest = os.path.join(root, f"writes-{srv.name}", "check.bin")
    status, _, _ = request(srv.port, srv.write_method, srv.write_target(dest), body=want)
    with open(dest, "rb") as f:
        stored = f.read()
    if status not in (200, 201, 204) or stored != want:
        raise RuntimeError(f"{srv.name}: write gave {status}, stored {len(stored)} bytes")
    os.unlink(dest)
    # S10 and S11 take each server's own validator and range answers.
    tag = validator_of(srv, fx)
    status, _, body = request(srv.port, "GET", srv.file_target(fx["medium.png"]),
                              headers={"If-None-Match": tag})
    if status != 304 or body:
        raise RuntimeError(f"{srv.name}: If-None-Match {tag} gave {status}, {len(body)} bytes")
    with open(fx["large.png"], "rb") as f:
        f.seek(RANGE_FIRST)
        want = f.read(RANGE_LENGTH)
    status, headers, body = request(srv.port, "GET", srv.file_target(fx["large.png"]),
                                    headers={"Range": RANGE})
    if status != 206 or body != want or not headers.get("content-range", "").startswith(
            f"bytes {RANGE_FIRST}-{RANGE_FIRST + RANGE_LENGTH - 1}/"):
        raise RuntimeError(f"{srv.name}: {RANGE} gave {status}, {len(body)} bytes, "
                           f"{headers.get('content-range')}")


# A 64 KiB range from the middle of the 16 MiB file, for S11.
RANGE_FIRST = 8 << 20
RANGE_LENGTH = 64 * 1024
RANGE = f"bytes={RANGE_FIRST}-{RANGE_FIRST + RANGE_LENGTH - 1}"


def validator_of(srv, fx):
    """The ETag a server gives the 64 KiB PNG, which S10 sends back in If-None-Match. The
    service sends none for a file changed a moment ago (up to 2 s on a volume that keeps
    whole seconds): asked again for a while."""
    for _ in range(60):
        status, headers, _ = request(srv.port, "GET", srv.file_target(fx["medium.png"]))
        tag = headers.get("etag")
        if status != 200 or tag:
            break
        time.sleep(0.05)
    if status != 200 or not tag:
        raise RuntimeError(f"{srv.name}: GET medium.png gave {status} and no ETag")
    return tag


# ----------------------------------------------------------------------------------------
# measurements

def run_wrk(srv, target, conns, threads, duration, script, extra_env=None, headers=None):
    url = f"http://127.0.0.1:{srv.port}{target}"
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--timeout", "10s",
           "-s", script]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    cmd.append(url)
    env = dict(os.environ)
    env.update(extra_env or {})
    loop0 = main_thread_ticks(srv.loop_thread())
    ticks0, mach0, t0 = cpu_ticks(srv.pids()), machine_ticks(), time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    STARTED.add(p.pid)
    out = p.stdout.read().decode(errors="replace")
    _, status, ru = os.wait4(p.pid, 0)
    STARTED.discard(p.pid)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    ticks1, mach1 = cpu_ticks(srv.pids()), machine_ticks()
    loop1 = main_thread_ticks(srv.loop_thread())
    line = next((l for l in out.splitlines() if l.startswith("BENCH_JSON ")), None)
    if p.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({p.returncode}): {out[-2000:]}")
    r = json.loads(line[len("BENCH_JSON "):])
    secs = r["duration_us"] / 1e6
    res = {
        "requests": r["requests"],
        "errors": r["errors"],
        "rps": r["requests"] / secs,
        "mbps": r["bytes"] / secs / 1e6,
        "latency_us": r["latency_us"],
        "wall_s": wall,
        "cpu_client": (ru.ru_utime + ru.ru_stime) / wall,
    }
    if ticks0 is not None:
        res["cpu_server"] = (ticks1 - ticks0) / HZ / wall
        res["cpu_loop"] = (loop1 - loop0) / HZ / wall
        busy, total = mach1[0] - mach0[0], mach1[1] - mach0[1]
        res["machine_busy"] = busy / total * NCPU if total else None
    return res


def upload(srv, root, fx, size):
    dest = os.path.join(root, "uploads", f"{srv.name}.bin")
    pid = srv.mem_pid()
    reset_ok = HAVE_PROC and reset_peak_rss(pid)
    rss_before = status_kib(pid, "VmRSS")
    sampled = [0]
    running = threading.Event()
    running.set()

    def sample():
        # A second opinion on the peak, for kernels that refuse the reset above.
        while running.is_set():
            v = status_kib(pid, "VmRSS") or 0
            sampled[0] = max(sampled[0], v)
            time.sleep(0.005)

    sampler = threading.Thread(target=sample, daemon=True)
    if HAVE_PROC:
        sampler.start()
    ticks0, loop0 = cpu_ticks(srv.pids()), main_thread_ticks(srv.loop_thread())
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=300)
    try:
        head = (f"{srv.write_method} {srv.write_target(dest)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n"
                "Connection: close\r\n\r\n")
        sock.sendall(head.encode())
        with open(fx["upload"], "rb") as f:
            sock.sendfile(f, 0, size)
        status, _, body = read_response(sock)
    finally:
        sock.close()
    wall = time.monotonic() - t0
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    ticks1, loop1 = cpu_ticks(srv.pids()), main_thread_ticks(srv.loop_thread())
    running.clear()
    if HAVE_PROC:
        sampler.join()
    stored = os.path.getsize(dest) if os.path.exists(dest) else -1
    if status not in (200, 201, 204) or stored != size:
        raise RuntimeError(f"{srv.name}: upload gave {status} {body[:200]!r}, stored {stored}")
    os.unlink(dest)
    hwm = status_kib(pid, "VmHWM") if reset_ok else None
    peak = hwm if hwm is not None else sampled[0]
    res = {
        "bytes": size,
        "seconds": wall,
        "mbps": size / wall / 1e6,
        "rss_before_kib": rss_before,
        "peak_rss_kib": peak,
        "peak_from": "VmHWM after reset" if hwm is not None else "VmRSS sampled every 5 ms",
        "sampled_peak_kib": sampled[0],
        "cpu_client": (ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime) / wall,
    }
    if ticks0 is not None:
        res["cpu_server"] = (ticks1 - ticks0) / HZ / wall
        res["cpu_loop"] = (loop1 - loop0) / HZ / wall
    return res


def settle_disk():
    """Writes out what earlier scenarios left in the page cache (above all the service's log:
    ten seconds of /health log tens of MB), which the kernel would otherwise write back half
    a minute later, in the middle of whichever run is going then. Returns the KiB it found."""
    dirty = None
    if HAVE_PROC:
        with open("/proc/meminfo") as f:
            dirty = next((int(l.split()[1]) for l in f if l.startswith("Dirty:")), None)
    os.sync()
    return dirty


def flush(fd):
    # The service's flush: on macOS fsync stops at the drive's cache, F_FULLFSYNC does not.
    if hasattr(fcntl, "F_FULLFSYNC"):
        try:
            fcntl.fcntl(fd, fcntl.F_FULLFSYNC)
            return
        except OSError:
            pass
    os.fsync(fd)


def write_floor(directory, body_path, threads, duration):
    """The file-system calls of S6's durable writes with no HTTP and no checks: each thread
    creates the temporary file beside its target, writes the body, flushes it, closes it and
    renames it over the target, cycling through 16 targets of its own as the wrk script does.
    What this reaches is about what the disk allows a server that writes this way."""
    with open(body_path, "rb") as f:
        body = f.read()
    os.makedirs(directory, exist_ok=True)
    done = [0] * threads
    stop_at = [None]
    started = threading.Barrier(threads + 1)

    def writer(t):
        started.wait()
        i = 0
        while time.monotonic() < stop_at[0]:
            target = os.path.join(directory, f"t{t}-{i % 16}.bin")
            tmp = target + ".tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
            try:
                view = memoryview(body)
                while view:
                    view = view[os.write(fd, view):]
                flush(fd)
            finally:
                os.close(fd)
            os.rename(tmp, target)
            done[t] += 1
            i += 1

    workers = [threading.Thread(target=writer, args=(t,), daemon=True) for t in range(threads)]
    for w in workers:
        w.start()
    t0 = time.monotonic()
    stop_at[0] = t0 + duration
    started.wait()
    for w in workers:
        w.join()
    wall = time.monotonic() - t0
    return {"writes": sum(done), "rps": sum(done) / wall, "threads": threads, "wall_s": wall}


def cold_start(srv):
    """Spawn to first /health reply. The service's socket is listening before it is spawned,
    as a supervisor's is, so the client connects at once; nginx binds its own, so the client
    retries until it can connect."""
    t0 = srv.spawn()
    deadline = t0 + 10
    try:
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                break
            except ConnectionRefusedError:
                if time.perf_counter() > deadline:
                    raise RuntimeError(f"{srv.name} did not start")
        try:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, _, body = read_response(sock)
        finally:
            sock.close()
        elapsed = time.perf_counter() - t0
        if status != 200 or body != b"ok":
            raise RuntimeError(f"{srv.name}: first /health gave {status}")
        return elapsed * 1000
    finally:
        srv.stop()


def idle_memory(srv, nconns):
    pid = srv.mem_pid()
    time.sleep(0.3)
    res = {"idle_rss_kib": status_kib(pid, "VmRSS")}
    if isinstance(srv, Nginx) and HAVE_PROC:
        res["idle_rss_master_kib"] = status_kib(srv.pid, "VmRSS")
    socks = []
    try:
        for _ in range(nconns):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            socks.append(s)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, _, body = read_response(s)
            if status != 200 or body != b"ok":
                raise RuntimeError(f"{srv.name}: /health on an idle connection gave {status}")
        time.sleep(0.5)
        res["conns"] = nconns
        res["conns_rss_kib"] = status_kib(pid, "VmRSS")
        if isinstance(srv, Nginx) and HAVE_PROC:
            res["conns_rss_master_kib"] = status_kib(srv.pid, "VmRSS")
    finally:
        for s in socks:
            s.close()
    return res


# ----------------------------------------------------------------------------------------
# summary

def limit_of(r, client_threads):
    """Which resource most likely capped a load run, from the CPU shares seen. Both servers
    answer requests on one thread (the service's pool threads carry only its file-system
    calls), so that thread's share says whether the server was saturated."""
    if r.get("cpu_server") is None:
        return "unknown (no /proc)"
    if r["cpu_client"] >= 0.85 * min(client_threads, NCPU):
        return "load client CPU"
    if r.get("cpu_loop", r["cpu_server"]) >= 0.85:
        return "server CPU"
    if r.get("machine_busy") is not None and r["machine_busy"] >= 0.85 * NCPU:
        return "both cores busy"
    return "not CPU (waits: I/O, syscalls, latency)"


# (key, label, unit, better, scenario, getter)
FIGURES = [
    ("s1_rps", "S1 /health, 64 conns", "req/s", "higher", "S1", lambda r: r["rps"]),
    ("s2_rps", "S2 /health, 1 conn", "req/s", "higher", "S2", lambda r: r["rps"]),
    ("s2_p50", "S2 p50 latency", "µs", "lower", "S2", lambda r: r["latency_us"]["p50"]),
    ("s2_p99", "S2 p99 latency", "µs", "lower", "S2", lambda r: r["latency_us"]["p99"]),
    ("s3_rps", "S3 4 KiB file, 64 conns", "req/s", "higher", "S3", lambda r: r["rps"]),
    ("s4_rps", "S4 64 KiB PNG, 64 conns", "req/s", "higher", "S4", lambda r: r["rps"]),
    ("s5_mbps", "S5 16 MiB PNG, 4 conns", "MB/s", "higher", "S5", lambda r: r["mbps"]),
    ("s6_rps", "S6 write 64 KiB, 8 conns", "req/s", "higher", "S6", lambda r: r["rps"]),
    ("s10_rps", "S10 304 for the 64 KiB PNG, 64 conns", "req/s", "higher", "S10",
     lambda r: r["rps"]),
    ("s11_rps", "S11 64 KiB range of 16 MiB PNG, 64 conns", "req/s", "higher", "S11",
     lambda r: r["rps"]),
    ("s7_mbps", "S7 one big upload", "MB/s", "higher", "S7", lambda r: r["mbps"]),
    ("s7_peak", "S7 peak RSS in upload", "MiB", "lower", "S7",
     lambda r: r["peak_rss_kib"] / 1024 if r["peak_rss_kib"] else None),
    ("s8_ms", "S8 cold start (median)", "ms", "lower", "S8", lambda r: r["median_ms"]),
    ("s9_idle", "S9 idle RSS", "MiB", "lower", "S9",
     lambda r: r["idle_rss_kib"] / 1024 if r["idle_rss_kib"] else None),
    ("s9_conns", "S9 RSS, idle conns open", "MiB", "lower", "S9",
     lambda r: r["conns_rss_kib"] / 1024 if r["conns_rss_kib"] else None),
]

LOAD = ["S1", "S2", "S3", "S4", "S5", "S6", "S10", "S11"]


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit in ("req/s", "µs"):
        return f"{v:,.0f}"
    if unit == "MB/s":
        return f"{v:,.0f}"
    return f"{v:.2f}"


def summarise(results, runs):
    rows = []
    for key, label, unit, better, scen, get in FIGURES:
        per = {"service": [], "nginx": []}
        ratios = []
        for run in range(runs):
            vals = {}
            for srv in ("service", "nginx"):
                r = results.get((run, scen, srv))
                v = get(r) if r else None
                vals[srv] = v
                if v is not None:
                    per[srv].append(v)
            if vals["service"] is not None and vals["nginx"]:
                ratios.append(vals["service"] / vals["nginx"])
        med = {k: statistics.median(v) if v else None for k, v in per.items()}
        rows.append({
            "key": key, "label": label, "unit": unit, "better": better,
            "service": med["service"], "nginx": med["nginx"],
            "service_runs": per["service"], "nginx_runs": per["nginx"],
            "ratio": statistics.median(ratios) if ratios else None, "ratio_runs": ratios,
        })
    return rows


def cpu_rows(results, runs, cfg):
    rows = []
    for scen in LOAD + ["S7"]:
        for srv in ("service", "nginx"):
            rs = [results[(run, scen, srv)] for run in range(runs)
                  if (run, scen, srv) in results]
            if not rs:
                continue
            threads = cfg["threads"].get(scen, 1)

            def med(k):
                v = [r[k] for r in rs if r.get(k) is not None]
                return statistics.median(v) if v else None
            limits = [limit_of(r, threads) for r in rs] if scen != "S7" else []
            rows.append({
                "scenario": scen, "server": srv, "cpu_server": med("cpu_server"),
                "cpu_loop": med("cpu_loop"),
                "cpu_client": med("cpu_client"), "machine_busy": med("machine_busy"),
                "limit": max(set(limits), key=limits.count) if limits else "one sender",
                "limits": limits,
                "errors": sum(sum(r["errors"].values()) for r in rs if "errors" in r),
            })
    return rows


def pct(v):
    return "n/a" if v is None else f"{v * 100:.0f}%"


def floor_summary(results, runs):
    """S6 against the disk's own limit for durable writes, per run and as a median."""
    pairs = [(results[(r, "S6", "service")]["rps"], results[(r, "S6", "floor")]["rps"])
             for r in range(runs)
             if (r, "S6", "floor") in results and (r, "S6", "service") in results]
    if not pairs:
        return None
    return {"floor": statistics.median(f for _, f in pairs),
            "floor_runs": [f for _, f in pairs],
            "ratio": statistics.median(s / f for s, f in pairs),
            "ratio_runs": [s / f for s, f in pairs]}


def render_tables(rows, cpu, cfg, floor=None):
    out = []
    out.append("| figure | unit | better | service | nginx | ratio service/nginx | ratio per run |")
    out.append("|---|---|---|---:|---:|---:|---|")
    for r in rows:
        ratio = "n/a" if r["ratio"] is None else f"{r['ratio']:.2f}"
        per = ", ".join(f"{x:.2f}" for x in r["ratio_runs"]) or "n/a"
        out.append(f"| {r['label']} | {r['unit']} | {r['better']} | {fmt(r['service'], r['unit'])}"
                   f" | {fmt(r['nginx'], r['unit'])} | {ratio} | {per} |")
    out.append("")
    out.append("service and nginx: medians of the runs; ratio: median of the per-run ratios "
               "(so it need not equal the quotient of the two medians).")
    if floor:
        out.append("")
        out.append(f"S6 against what the disk allows: the same file-system calls as one durable "
                   f"write (create the temporary file, write 64 KiB, fsync, close, rename over "
                   f"the target), made from 8 threads with no HTTP and no checks, reached "
                   f"{floor['floor']:,.0f} writes/s (runs: "
                   f"{', '.join(f'{x:,.0f}' for x in floor['floor_runs'])}); the service's S6 is "
                   f"{floor['ratio']:.2f} of that (runs: "
                   f"{', '.join(f'{x:.2f}' for x in floor['ratio_runs'])}).")
    out.append("")
    out.append(f"CPU shares, medians over the runs, in % of one core (the machine has {NCPU}): "
               "server = all its threads (nginx: master + worker), loop = the one thread that "
               "answers requests (the service's event loop, nginx's worker; the rest of the "
               "service's share is its pool's file-system calls), client = wrk "
               "(S7: the Python sender), machine = everything running, ours or not.")
    out.append("")
    out.append("| scenario | server | server CPU | loop CPU | client CPU | machine busy |"
               " wrk threads | limited by | client errors |")
    out.append("|---|---|---:|---:|---:|---:|---:|---|---:|")
    for c in cpu:
        threads = cfg["threads"].get(c["scenario"], "-")
        out.append(f"| {c['scenario']} | {c['server']} | {pct(c['cpu_server'])} | "
                   f"{pct(c.get('cpu_loop'))} | {pct(c['cpu_client'])} | "
                   f"{pct(c['machine_busy'])} | {threads} | "
                   f"{c['limit']} | {c['errors']} |")
    return "\n".join(out)


def machine_info():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "unknown"
    try:
        commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "unknown"
    return {
        "nproc": NCPU, "cpu_model": model, "kernel": platform.release(),
        "system": platform.system(), "nginx": version(["nginx", "-v"]),
        "wrk": version(["wrk", "-v"]), "commit": commit,
        "loadavg_start": os.getloadavg(),
    }


def plot(rows, svg, tmp):
    if not shutil.which("gnuplot"):
        log("gnuplot is missing: no chart")
        return False
    data = os.path.join(tmp, "ratios.dat")
    with open(data, "w") as f:
        for i, r in enumerate(rows):
            if r["ratio"] is not None:
                label = r["label"].split(",")[0].replace('"', "'")
                f.write(f'{i} "{label} ({r["better"]})" {r["ratio"]:.4f} '
                        f'{1 if r["better"] == "higher" else 2}\n')
    subprocess.run(["gnuplot", "-e", f"datafile='{data}'; outfile='{svg}'",
                    os.path.join(HERE, "ratios.gp")], check=True)
    return True


KEEP_MARKER = "<!-- Hand-written notes below this line are kept when the figures are redone. -->"


def write_docs(path, svg_rel, tables, info, cfg, command, json_rel, stamp):
    text = f"""# Benchmarks: quorrel-helper against nginx

Made by `{command}` on {stamp} (commit {info['commit']}); raw runs in `{json_rel}`
(not committed: `bench/out/` is ignored).

**These are Linux figures.** No Mac has measured the service. What differs there: each write
is flushed with `F_BARRIERFSYNC` (ordered ahead of the rename) instead of `fsync`, so S6 and S7
measure another flush; the open of a plain path without links is `O_NOFOLLOW_ANY` instead of
`openat2`, and a path with links is walked element by element unless the system's own name for it
(`F_GETPATH`) is the path as typed; a file reply's header goes out in `sendfile`'s header vector
instead of being held back with `MSG_MORE`; a long upload's flushes behind the transfer get no
early write-back hint (macOS has no `sync_file_range`), so each finds more left to do; and
kqueue serves the event loop instead of epoll. The
`generic` build, which runs the suite here without the Linux-only calls, shows that code works,
not how fast it is on a Mac.

**These figures are noisy.** They were measured on a {info['nproc']}-core virtual machine where
the load client and both servers share the same cores, and other guests share the host; the
"machine busy" column shows how much of the machine ran in all, and the same scenario can move
by a quarter or more between runs. Each figure is the median of {cfg['runs']} runs; the runs
alternate which server goes first so drift hits both alike, and the ratio per run shows the
spread.

Machine: {info['nproc']} × {info['cpu_model']}, {info['system']} kernel {info['kernel']};
{info['nginx']}; {info['wrk']}. Load average at the start: {', '.join(f'{x:.2f}' for x in info['loadavg_start'])}.

Set-up: nginx with `worker_processes 1`, `access_log off`, `sendfile on`, DAV `PUT` for the
writes; the service started with its listening socket on descriptor 3 (as systemd hands it) and
its log (one line per request, two per /file) going to a file. The service answers on one
event-loop thread and hands its blocking file-system calls (the writes' flushes and renames)
to a pool of four threads; nginx answers on one worker and makes those calls there. Under
load both compete with the load client for the machine's {NCPU} cores. Each load run lasts
{cfg['duration']} s after a {cfg['warmup']} s warm-up, and starts once what earlier runs left
in the page cache (mostly the service's log) is written out, so that its write-back does not
land in the middle of another run. Ratios are service/nginx: above 1 is
better for the "higher" figures, below 1 for the "lower" ones.

## Results

{tables}

Notes:
- S6 and S7: the service flushes every write to disk (fsync here) before it renames and answers;
  nginx's DAV PUT does not. The write figures compare a durable write with one that is not.
- S7 uploads one body of {cfg['upload_mib']} MiB; peak resident memory is VmHWM of the server
  process (nginx: its worker), reset just before the upload.
- S8 is the median of {cfg['starts']} starts per run, from spawn to the first /health reply;
  the service's socket is open before it is spawned (as a supervisor's is), nginx binds its own.
- S9 counts nginx's worker only; its master held
  {cfg.get('nginx_master_idle', 'n/a')} MiB more when idle.
- When the load client's CPU is at or near 100% of its threads, the client, not the server, is
  the limit and the ratio says little.

![service/nginx ratios]({svg_rel})
"""
    # Observations written by hand below the marker survive the next run.
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if KEEP_MARKER in old:
            kept = old[old.index(KEEP_MARKER) + len(KEEP_MARKER):]
    with open(path, "w") as f:
        f.write(text + "\n" + KEEP_MARKER + (kept or "\n"))


# ----------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--smoke", action="store_true",
                    help="seconds-long run for CI: every scenario once, short, no docs")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--duration", type=int, help="seconds per load run")
    ap.add_argument("--warmup", type=int)
    ap.add_argument("--upload-mib", type=int)
    ap.add_argument("--starts", type=int, help="cold starts per server per run")
    ap.add_argument("--idle-conns", type=int)
    ap.add_argument("--only", help="comma-separated scenarios, e.g. S1,S3")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--docs", help="markdown file to write (default: docs/benchmarks.md, "
                    "not in smoke runs)")
    ap.add_argument("--command", default="bench/run.sh", help="command line to record")
    ap.add_argument("--keep", action="store_true", help="keep the temp directory")
    a = ap.parse_args()

    smoke = a.smoke
    cfg = {
        "runs": a.runs or (1 if smoke else 3),
        "duration": a.duration or (1 if smoke else 10),
        "warmup": a.warmup if a.warmup is not None else (0 if smoke else 2),
        "upload_mib": a.upload_mib or (8 if smoke else 200),
        "starts": a.starts or (3 if smoke else 20),
        "idle_conns": a.idle_conns or (100 if smoke else 1000),
        # 64 connections: two wrk threads; one is enough for the smaller loads.
        "threads": {"S1": 1, "S2": 1, "S3": 1, "S4": 1, "S5": 1, "S6": 1, "S10": 1, "S11": 1},
        "smoke": smoke,
    }
    only = set(a.only.split(",")) if a.only else None

    def wanted(s):
        return only is None or s in only

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = cfg["idle_conns"] + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))

    tmp, home, root, fx = prepare("bench", cfg["upload_mib"] << 20, a.keep)

    report_lua = os.path.join(HERE, "wrk", "report.lua")
    upload_lua = os.path.join(tmp, "upload.lua")
    with open(upload_lua, "w") as f:
        for part in ("upload.lua", "report.lua"):
            with open(os.path.join(HERE, "wrk", part)) as g:
                f.write(g.read() + "\n")

    service = Service(a.binary, home, root, os.path.join(tmp, "service.log"))
    nginx = Nginx(tmp, root)
    info = machine_info()
    results = {}
    d, w = cfg["duration"], cfg["warmup"]

    def load(srv, scen, target, conns, script=report_lua, env=None, headers=None):
        threads = cfg["threads"][scen]
        dirty = settle_disk()
        if w:
            run_wrk(srv, target, conns, threads, w, script, env, headers)
        r = run_wrk(srv, target, conns, threads, d, script, env, headers)
        r["dirty_before_kib"] = dirty
        errs = sum(r["errors"].values())
        log(f"  {scen} {srv.name:7s} {r['rps']:>10,.0f} req/s {r['mbps']:>8,.1f} MB/s "
            f"p50 {r['latency_us']['p50']:>6} µs p99 {r['latency_us']['p99']:>7} µs "
            f"cpu server {r.get('cpu_server', 0) * 100:4.0f}% client {r['cpu_client'] * 100:4.0f}%"
            + (f", {dirty / 1024:.0f} MiB written out first" if dirty else "")
            + (f" ERRORS {r['errors']}" if errs else ""))
        return r

    for run in range(cfg["runs"]):
        order = [service, nginx] if run % 2 == 0 else [nginx, service]
        log(f"bench: run {run + 1}/{cfg['runs']}, {order[0].name} first")
        for srv in order:
            srv.start()
            check_server(srv, root, fx)
        if wanted("S9"):
            for srv in order:
                # A fresh process for the idle figure: the checks above are its only traffic.
                srv.stop()
                srv.start()
                r = idle_memory(srv, cfg["idle_conns"])
                results[(run, "S9", srv.name)] = r
                log(f"  S9 {srv.name:7s} idle {r['idle_rss_kib']} KiB, with "
                    f"{r['conns']} conns {r['conns_rss_kib']} KiB")
        for scen, conns, kind in (("S1", 64, "health"), ("S2", 1, "health"),
                                  ("S3", 64, "small.bin"), ("S4", 64, "medium.png"),
                                  ("S5", 4, "large.png"), ("S6", 8, "write"),
                                  ("S10", 64, "revalidate"), ("S11", 64, "range")):
            if not wanted(scen):
                continue
            for srv in order:
                if kind == "health":
                    results[(run, scen, srv.name)] = load(srv, scen, "/health", conns)
                elif kind == "revalidate":
                    results[(run, scen, srv.name)] = load(
                        srv, scen, srv.file_target(fx["medium.png"]), conns,
                        headers={"If-None-Match": validator_of(srv, fx)})
                elif kind == "range":
                    results[(run, scen, srv.name)] = load(
                        srv, scen, srv.file_target(fx["large.png"]), conns,
                        headers={"Range": RANGE})
                elif kind == "write":
                    env = {"BENCH_METHOD": srv.write_method, "BENCH_BODY": fx["body64k"],
                           "BENCH_PREFIX": srv.write_prefix(
                               os.path.join(root, f"writes-{srv.name}")),
                           "BENCH_SUFFIX": ".bin"}
                    results[(run, scen, srv.name)] = load(srv, scen, "/", conns,
                                                          upload_lua, env)
                else:
                    results[(run, scen, srv.name)] = load(srv, scen, srv.file_target(fx[kind]),
                                                          conns)
            if kind == "write":
                floor_dir = os.path.join(root, "writes-floor")
                settle_disk()
                if w:
                    write_floor(floor_dir, fx["body64k"], conns, w)
                r = write_floor(floor_dir, fx["body64k"], conns, d)
                results[(run, scen, "floor")] = r
                log(f"  {scen} floor   {r['rps']:>10,.0f} writes/s (the same file-system calls "
                    f"from {conns} threads, no HTTP)")
        if wanted("S7"):
            for srv in order:
                settle_disk()
                r = upload(srv, root, fx, cfg["upload_mib"] << 20)
                results[(run, "S7", srv.name)] = r
                log(f"  S7 {srv.name:7s} {r['mbps']:,.0f} MB/s in {r['seconds']:.2f} s, "
                    f"peak RSS {r['peak_rss_kib']} KiB ({r['peak_from']})")
        for srv in order:
            srv.stop()
        if wanted("S8"):
            times = {"service": [], "nginx": []}
            for i in range(cfg["starts"]):
                for srv in (order if i % 2 == 0 else order[::-1]):
                    times[srv.name].append(cold_start(srv))
            for name, t in times.items():
                results[(run, "S8", name)] = {"median_ms": statistics.median(t), "all_ms": t}
                log(f"  S8 {name:7s} median {statistics.median(t):.2f} ms "
                    f"(min {min(t):.2f}, max {max(t):.2f})")

    info["loadavg_end"] = os.getloadavg()
    rows = summarise(results, cfg["runs"])
    cpu = cpu_rows(results, cfg["runs"], cfg)
    masters = [results[(r, "S9", "nginx")].get("idle_rss_master_kib")
               for r in range(cfg["runs"]) if (r, "S9", "nginx") in results]
    masters = [m for m in masters if m]
    if masters:
        cfg["nginx_master_idle"] = f"{statistics.median(masters) / 1024:.2f}"
    floor = floor_summary(results, cfg["runs"])
    tables = render_tables(rows, cpu, cfg, floor)
    print(tables)
    if any(c["limit"] == "load client CPU" for c in cpu):
        print(f"\nNote: on {NCPU} cores the load client shares the machine with the server; "
              "where it is marked as the limit, the server was not saturated and the figure "
              "is the client's.")

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    os.makedirs(a.out, exist_ok=True)
    name = ("smoke-" if smoke else "bench-") + stamp.replace(":", "") + ".json"
    raw = {
        "stamp": stamp, "command": a.command, "machine": info, "config": cfg,
        "runs": [{"run": k[0] + 1, "scenario": k[1], "server": k[2], **v}
                 for k, v in sorted(results.items())],
        "summary": rows, "cpu": cpu, "s6_floor": floor,
    }
    json_path = os.path.join(a.out, name)
    with open(json_path, "w") as f:
        json.dump(raw, f, indent=1)
    shutil.copyfile(json_path, os.path.join(a.out, "latest.json" if not smoke
                                            else "latest-smoke.json"))
    log(f"bench: raw runs in {json_path}")

    docs = a.docs or (None if smoke else os.path.join(REPO, "docs", "benchmarks.md"))
    if docs:
        os.makedirs(os.path.dirname(docs), exist_ok=True)
        svg = os.path.join(os.path.dirname(docs), "benchmarks-ratios.svg")
        plot(rows, svg, tmp)
        write_docs(docs, os.path.basename(svg), tables, info, cfg, a.command,
                   os.path.relpath(json_path, REPO), stamp)
        log(f"bench: wrote {docs} and {svg}")


if __name__ == "__main__":
    main()
