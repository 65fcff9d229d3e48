#!/usr/bin/env python3
"""scripts/test.sh's choices on a Mac, shown on this machine: uname, brew and sw_vers are
stubbed to answer as a Mac with Homebrew does, and every build or test command it would run is
recorded instead of run. The same run as Linux is the contrast."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REAL = ["test.sh", "clang.sh", "fuzz.sh"]  # the scripts under test; the rest are stubs
# The targets fuzz.sh runs when given none, read from it so that a new target needs no edit here.
FUZZ_TARGETS = re.search(r'targets=\$\{\*:-"([^"]*)"\}', open(os.path.join(REPO, "scripts", "fuzz.sh")).read()).group(1).split()


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run(system):
    tmp = tempfile.mkdtemp(prefix="qh-test-sh-")
    try:
        tree, bin_, log = os.path.join(tmp, "tree"), os.path.join(tmp, "bin"), os.path.join(tmp, "log")
        llvm = os.path.join(tmp, "homebrew", "opt", "llvm")
        for d in ["scripts", "build", "build-generic", "build-asan", "build-tsan", "build-fuzz/tests/fuzz"]:
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        os.makedirs(bin_)
        os.makedirs(os.path.join(llvm, "bin"))
        for name in REAL:
            shutil.copy(os.path.join(REPO, "scripts", name), os.path.join(tree, "scripts", name))
        record = 'echo "$(basename "$0") $*" >>"%s"\n' % log
        for name in ["deps.sh", "build.sh", "cross.sh"]:
            script(os.path.join(tree, "scripts", name), record)
        for t in FUZZ_TARGETS:
            script(os.path.join(tree, "build-fuzz/tests/fuzz", "fuzz_" + t), record)
        uname = {"Darwin": ("Darwin", "arm64"), "Linux": ("Linux", "x86_64")}[system]
        script(os.path.join(bin_, "uname"), 'case "$1" in -m) echo %s ;; *) echo %s ;; esac\n' % (uname[1], uname[0]))
        script(os.path.join(bin_, "sw_vers"), 'echo 14.5\n')
        script(os.path.join(bin_, "brew"), record + '[ "$1 $2" = "--prefix llvm" ] && echo %s\nexit 0\n' % llvm)
        script(os.path.join(bin_, "cmake"), record)
        script(os.path.join(bin_, "ctest"), 'echo "ctest in $(basename "$(pwd)") ASAN_OPTIONS=$ASAN_OPTIONS" >>"%s"\n' % log)
        script(os.path.join(bin_, "run-clang-tidy"), record)
        script(os.path.join(llvm, "bin", "clang++"), "exit 0\n")
        if system == "Linux":
            script(os.path.join(bin_, "clang++"), "exit 0\n")
        # Only the stubs and the basic tools: nothing of this machine's own compilers.
        env = {"PATH": bin_ + ":/usr/bin:/bin", "HOME": tmp}
        p = subprocess.run(["sh", os.path.join(tree, "scripts", "test.sh")], env=env, capture_output=True, text=True,
                           timeout=60)
        lines = open(log).read().splitlines() if os.path.exists(log) else []
        return p, lines, llvm, bin_
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


for system in ["Darwin", "Linux"]:
    p, lines, llvm, bin_ = run(system)
    check(p.returncode == 0, "%s: test.sh failed (%d): %s" % (system, p.returncode, p.stderr[-2000:]))
    clangxx = llvm + "/bin/clang++" if system == "Darwin" else bin_ + "/clang++"
    for preset in ["asan", "tsan", "fuzz"]:
        want = "cmake --preset %s -DCMAKE_CXX_COMPILER=%s" % (preset, clangxx)
        check(want in lines, "%s: no '%s' in %s" % (system, want, lines))
    asan = [l for l in lines if l.startswith("ctest in build-asan")]
    check(len(asan) == 1, "%s: the asan suite ran %d times" % (system, len(asan)))
    leaks = any("detect_leaks=1" in l for l in asan)
    check(leaks == (system == "Linux"),
          "%s: detect_leaks=1 %s: %s" % (system, "given" if leaks else "missing", asan))
    check(any(l.startswith("fuzz_request ") for l in lines), "%s: the fuzz targets did not run: %s" % (system, lines))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("test.sh's choices hold on macOS and on Linux")
