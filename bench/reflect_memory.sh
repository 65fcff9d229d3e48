#!/bin/sh
# Resident memory of the service while six clients each upload 200 MiB to /reflect at once:
# uploads are held on disk while they arrive, never whole in memory, so the peak must stay
# far below one body's size per client.
# Usage: bench/reflect_memory.sh   (QH_BINARY overrides build/quorrel-helper)
cd "$(dirname "$0")" && exec python3 - "$@" <<'PY'
import threading, time
from qhbench import PeakRss, Service, upload, LIMIT, MIB

CLIENTS = 6
svc = Service()
try:
    upload(svc.port, "POST", "/reflect", 4 * MIB)
    time.sleep(0.2)
    base_rss = svc.status("VmRSS")
    replies = []
    def one():
        replies.append(upload(svc.port, "POST", "/reflect", LIMIT))

    with PeakRss(svc) as sampled:
        started = time.time()
        clients = [threading.Thread(target=one) for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        secs = time.time() - started
    peak = [sampled.peak]
    hwm = svc.status("VmHWM")
    for line, text, _ in replies:
        print(line, text.rsplit("\r\n", 1)[-1])
    print(f"{CLIENTS} uploads of {LIMIT} bytes at once took {secs:.2f} s")
    print(f"baseline VmRSS {base_rss} KiB; peak sampled VmRSS {peak[0]} KiB; VmHWM {hwm} KiB")
    ok = hwm < 260 * 1024 and all(line.split()[1] == "200" for line, _, _ in replies)
    print("bar (all 200, VmHWM < 260 MiB):", "met" if ok else "NOT met")
finally:
    svc.stop()
PY
