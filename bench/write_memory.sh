#!/bin/sh
# Resident memory of the service while it stores a 200 MiB body: the body must stream through
# a fixed buffer, so the peak should sit within a few MiB of the idle figure.
# Usage: bench/write_memory.sh   (QH_BINARY overrides build/quorrel-helper)
cd "$(dirname "$0")" && exec python3 - "$@" <<'PY'
import time
from qhbench import PeakRss, Service, upload, write_target, LIMIT, MIB

svc = Service()
try:
    # Warm up: threads, the blocking pool and per-connection buffers exist before the baseline.
    for _ in range(2):
        upload(svc.port, "POST", write_target(svc.root + "/warm.bin"), 4 * MIB)
    time.sleep(0.2)
    base_rss, base_hwm = svc.status("VmRSS"), svc.status("VmHWM")
    with PeakRss(svc) as sampled:
        line, text, secs = upload(svc.port, "POST", write_target(svc.root + "/big.bin"), LIMIT)
    peak = [sampled.peak]
    hwm = svc.status("VmHWM")
    print(line, text.rsplit("\r\n", 1)[-1])
    print(f"upload of {LIMIT} bytes took {secs:.2f} s ({LIMIT / MIB / secs:.0f} MiB/s, fsync included)")
    print(f"baseline VmRSS {base_rss} KiB, VmHWM {base_hwm} KiB")
    print(f"peak sampled VmRSS {peak[0]} KiB (+{peak[0] - base_rss} KiB)")
    print(f"VmHWM after {hwm} KiB (+{hwm - base_rss} KiB over baseline VmRSS)")
    ok = hwm - base_rss < 8 * 1024
    print("bar (< 8 MiB added):", "met" if ok else "NOT met")
finally:
    svc.stop()
PY
