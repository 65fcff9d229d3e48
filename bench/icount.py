#!/usr/bin/env python3
"""Instructions and system calls per request, the service against nginx, for the scenarios
of bench.py that are one request after another. Started by bench/icount.sh; see there.

Each server runs under callgrind (every thread and every process, user space only) and then
under strace -f -c, once for a low and once for a high request count over one keep-alive
connection; the figure per request is (total(high) - total(low)) / (high - low), so that
start-up, the readiness probe and shut-down cancel. Counts of instructions do not move with
the load of a shared machine the way a rate does, which is why they are worth the slowness.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import sys
import time

# Importing the bench must not leave its compiled copy in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
from bench import Nginx, Service, listening_socket, log  # noqa: E402

# name, what is asked, fixture, and the (low, high) request counts. A 16 MiB reply is ~8 ms
# of copying for the client alone, so S5 runs fewer; each write is flushed to disk, so S6 too.
# S5's figures move between runs by a fifth for both servers: how many turns of the loop a
# reply takes depends on how far each sendfile gets, which depends on how fast the client
# drains the socket.
SCENARIOS = [
    ("S1", "GET /health", None, (2000, 6000)),
    ("S3", "GET 4 KiB file", "small.bin", (2000, 6000)),
    ("S4", "GET 64 KiB PNG", "medium.png", (2000, 6000)),
    ("S5", "GET 16 MiB PNG", "large.png", (200, 600)),
    ("S6", "write 64 KiB to a new name", "write", (500, 1500)),
    ("S10", "If-None-Match → 304", "revalidate", (2000, 6000)),
    ("S11", "Range 64 KiB → 206", "range", (2000, 6000)),
]
# S2 is S1 with one connection, which is what every scenario here has; S7 is one upload,
# S8 a start and S9 memory: none of them is a count per request.


class Run:
    """One server process started under a tool (argv prefix), ready to be asked."""

    def __init__(self, srv, tool_argv, out_log, traced_child):
        self.srv = srv
        # strace forks the server; valgrind becomes it. The signal to stop goes to the server.
        self.traced_child = traced_child
        if isinstance(srv, Service):
            sock = listening_socket(backlog=64)
            srv.port = sock.getsockname()[1]
            env = {"HOME": srv.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            self.pid = bench.spawn(tool_argv + [srv.binary], env, out_log, sock)
            sock.close()
        else:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            self.pid = bench.spawn(
                tool_argv + [srv.binary, "-p", srv.tmp, "-c", srv.conf, "-e",
                             os.path.join(srv.tmp, "nginx-error.log")], env, out_log)
        # Patient: a start under valgrind takes seconds, and a second probe would be counted.
        bench.wait_ready(srv.port, timeout=120, attempt=60)

    def stop(self):
        # Ended from within, so that the tool outlives the server and writes out its counts:
        # signal 0 only waits for strace to see its last tracee go.
        sig = signal.SIGTERM
        if self.traced_child:
            deadline = time.monotonic() + 10
            kids = []
            while not kids and time.monotonic() < deadline:
                kids = bench.children_of(self.pid)
                time.sleep(0 if kids else 0.01)
            if kids:
                os.kill(kids[0], signal.SIGTERM)
                sig = 0
        bench.stop(self.pid, sig, timeout=300)


def requests_for(srv, kind, fx, root, n, tag):
    """The n requests of one scenario as bytes, one keep-alive connection's worth, and the
    statuses a correct answer may have."""
    host = "Host: 127.0.0.1\r\n"
    if kind is None:
        one = f"GET /health HTTP/1.1\r\n{host}\r\n".encode()
        return [one] * n, (200,)
    if kind == "write":
        with open(fx["body64k"], "rb") as f:
            body = f.read()
        d = os.path.join(root, f"icount-{srv.name}-{tag}")
        os.makedirs(d, exist_ok=True)
        reqs = []
        for i in range(n):
            # Names of one length, so that every run walks and folds the same bytes.
            target = srv.write_target(os.path.join(d, f"t{i:06d}.bin"))
            reqs.append(f"{srv.write_method} {target} HTTP/1.1\r\n{host}"
                        f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        return reqs, (200, 201, 204)
    extra, ok = "", (200,)
    if kind == "revalidate":
        extra, ok, name = f"If-None-Match: {bench.validator_of(srv, fx)}\r\n", (304,), "medium.png"
    elif kind == "range":
        extra, ok, name = f"Range: {bench.RANGE}\r\n", (206,), "large.png"
    else:
        name = kind
    one = f"GET {srv.file_target(fx[name])} HTTP/1.1\r\n{host}{extra}\r\n".encode()
    return [one] * n, ok


def drive(srv, reqs, ok):
    with socket.create_connection(("127.0.0.1", srv.port), timeout=300) as sock:
        for r in reqs:
            sock.sendall(r)
            status, _, _ = bench.read_response(sock)
            if status not in ok:
                raise RuntimeError(f"{srv.name}: answered {status}, expected {ok}")


def callgrind_total(directory):
    """Instructions of every process the run left a callgrind file for (nginx: master and
    worker), summed."""
    total = 0
    for name in os.listdir(directory):
        with open(os.path.join(directory, name)) as f:
            text = f.read()
        m = re.search(r"^totals:\s*(\d+)", text, re.M) or re.search(r"^summary:\s*(\d+)",
                                                                      text, re.M)
        if not m:
            raise RuntimeError(f"no totals in {name}")
        total += int(m.group(1))
    return total


def strace_counts(path):
    """{syscall: calls} from strace -c's summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and re.fullmatch(r"[0-9.]+", parts[0]) and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return calls


def measure(srv, tool, scen, kind, fx, root, n, tmp, valgrind):
    tag = f"{scen}-{tool}{n}"
    work = os.path.join(tmp, f"{srv.name}-{tag}")
    os.makedirs(work)
    if tool == "cg":
        argv = [valgrind, "--tool=callgrind", "-q",
                f"--callgrind-out-file={work}/callgrind.%p"]
        run = Run(srv, argv, os.path.join(tmp, f"{srv.name}-{tag}.log"), traced_child=False)
    else:
        argv = [shutil.which("strace"), "-f", "-qq", "-c", "-o", f"{work}/strace"]
        run = Run(srv, argv, os.path.join(tmp, f"{srv.name}-{tag}.log"), traced_child=True)
    try:
        # Built once the server answers: S10 asks it for its validator first.
        reqs, ok = requests_for(srv, kind, fx, root, n, tag)
        drive(srv, reqs, ok)
    finally:
        run.stop()
    d = os.path.join(root, f"icount-{srv.name}-{tag}")
    if os.path.isdir(d):
        shutil.rmtree(d)
    if tool == "cg":
        return callgrind_total(work)
    return strace_counts(os.path.join(work, "strace"))


def per_request(lo, hi, nlo, nhi):
    return (hi - lo) / (nhi - nlo)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--valgrind", required=True)
    ap.add_argument("--only", help="comma-separated scenarios, e.g. S1,S3")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiplies every request count (e.g. 0.1 for a quick look)")
    ap.add_argument("--keep", action="store_true", help="keep the temp directory")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None

    tmp, home, root, fx = bench.prepare("icount", 0, a.keep)

    service = Service(a.binary, home, root, None)
    nginx = Nginx(tmp, root)
    # The bench keeps nginx's access log off; here both servers log every request.
    with open(nginx.conf) as f:
        conf = f.read()
    if "access_log off;" not in conf:
        raise RuntimeError("nginx.conf.in no longer turns the access log off: update icount")
    with open(nginx.conf, "w") as f:
        f.write(conf.replace("access_log off;",
                             f'access_log "{os.path.join(nginx.tmp, "access.log")}";'))

    rows = []
    for scen, label, kind, counts in SCENARIOS:
        if only and scen not in only:
            continue
        nlo, nhi = (max(1, round(c * a.scale)) for c in counts)
        got = {}
        for srv in (service, nginx):
            for tool in ("cg", "st"):
                lo = measure(srv, tool, scen, kind, fx, root, nlo, tmp, a.valgrind)
                hi = measure(srv, tool, scen, kind, fx, root, nhi, tmp, a.valgrind)
                got[(srv.name, tool)] = (lo, hi)
        ins = {s: per_request(*got[(s, "cg")], nlo, nhi) for s in ("service", "nginx")}
        sys_all, sys_futex = {}, {}
        for s in ("service", "nginx"):
            lo, hi = got[(s, "st")]
            sys_all[s] = per_request(sum(lo.values()), sum(hi.values()), nlo, nhi)
            sys_futex[s] = per_request(lo.get("futex", 0), hi.get("futex", 0), nlo, nhi)
        row = (f"| {scen} {label} | {nlo} / {nhi} | {ins['service']:,.0f} | "
               f"{ins['nginx']:,.0f} | {ins['service'] / ins['nginx']:.2f} | "
               f"{sys_all['service']:.1f} / {sys_all['nginx']:.1f} | "
               f"{sys_futex['service']:.1f} / {sys_futex['nginx']:.1f} |")
        log(row)
        rows.append(row)

    print("| scenario | requests (low / high) | service, instructions/request | "
          "nginx | ratio | syscalls/request (service / nginx) | of which futex |")
    print("|---|---|---:|---:|---:|---|---|")
    for r in rows:
        print(r)


if __name__ == "__main__":
    main()
