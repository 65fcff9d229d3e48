#!/usr/bin/env python3
"""The link-time check that a Mac executable loads only the system's libraries
(cmake/check-system-libraries.cmake), fed the listings otool -L and llvm-objdump print for
executables linked well and badly. A stub stands for the listing tool."""
import os
import stat
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(REPO, "cmake", "check-system-libraries.cmake")
CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"

SYSTEM = "/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1292.100.5)"
CF = ("/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation "
      "(compatibility version 150.0.0, current version 1770.30.0)")
LIBCXX = "/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1300.36.0)"
BREW_SSL = "/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib (compatibility version 3.0.0, current version 3.0.0)"
BREW_CRYPTO = ("/usr/local/opt/openssl@3/lib/libcrypto.3.dylib "
               "(compatibility version 3.0.0, current version 3.0.0)")
RPATH = "@rpath/libcrypto.3.dylib (compatibility version 3.0.0, current version 3.0.0)"
# /usr/lib/ itself is the system's, but a path that only begins like it is not.
LOOKALIKE = "/usr/library/libssl.dylib (compatibility version 1.0.0, current version 1.0.0)"

# (what, libraries listed, tool's exit status, passes, a text the failure must name)
CASES = [
    ("the system's libraries and a framework", [SYSTEM, CF], 0, True, None),
    ("libc++ from the system", [SYSTEM, LIBCXX, CF], 0, True, None),
    ("Homebrew's libssl", [SYSTEM, BREW_SSL, CF], 0, False, "/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib"),
    ("Homebrew's libcrypto under /usr/local", [SYSTEM, BREW_CRYPTO], 0, False,
     "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib"),
    ("a library found through the run path", [RPATH, SYSTEM], 0, False, "@rpath/libcrypto.3.dylib"),
    ("a folder that only begins like /usr/lib", [SYSTEM, LOOKALIKE], 0, False, "/usr/library/libssl.dylib"),
    ("a listing that names no library", [], 0, False, "no libSystem"),
    ("a tool that cannot read the file", [SYSTEM], 1, False, "could not list"),
]

failures = []
with tempfile.TemporaryDirectory(prefix="qh-syslibs-") as tmp:
    binary = os.path.join(tmp, "quorrel-helper")
    open(binary, "w").close()
    for what, libraries, status, passes, named in CASES:
        listing = os.path.join(tmp, "listing")
        with open(listing, "w") as f:
            # The header line names the file, as both tools print it; then one tab-indented line
            # per library.
            f.write(binary + ":\n" + "".join("\t" + lib + "\n" for lib in libraries))
        tool = os.path.join(tmp, "list-dylibs")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\n[ "$1 $2" = "--macho --dylibs-used" ] || exit 9\ncat "%s"\nexit %d\n' % (listing, status))
        os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR)
        p = subprocess.run([CMAKE, "-DBINARY=" + binary, "-DLIST_TOOL=" + tool, "-DLIST_ARGS=--macho --dylibs-used",
                            "-P", CHECK], capture_output=True, text=True, timeout=60)
        if (p.returncode == 0) != passes:
            failures.append("%s: %s (exit %d)\n%s" % (what, "refused" if passes else "accepted", p.returncode, p.stderr))
        elif named and named not in p.stderr:
            failures.append("%s: the failure does not name %r:\n%s" % (what, named, p.stderr))

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
