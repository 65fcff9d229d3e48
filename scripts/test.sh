#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite:
#   the Release build's unit, end-to-end, packaging, browser and benchmark-smoke tests;
#   the same suite on the generic build, which leaves out the Linux-only fast paths;
#   on x86-64 Linux, the macOS cross-build (scripts/cross.sh): the service and every test
#   executable for arm64 and x86_64, warnings as errors, and the universal binary;
#   the same suite under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer;
#   each fuzz target for a short while; clang-tidy over the sources; with clang-format 14, that
#   every source file is laid out as .clang-format says.
#   scripts/test.sh --quick   the Release build's suite only.
set -eu
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

# strace lets a test see that a path outside the cache root is never looked at (Linux only).
if [ "$(uname -s)" = "Linux" ]; then
    scripts/deps.sh --browser-test strace
else
    scripts/deps.sh --browser-test
fi
scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600)
[ "$quick" = 1 ] && exit 0

# The general code that macOS takes where it has no fast path of its own, run here.
echo "== generic" >&2
cmake --preset generic >/dev/null
cmake --build build-generic
(cd build-generic && ctest --output-on-failure --timeout 600 -LE 'bench|browser')

echo "== macOS cross-build" >&2
scripts/cross.sh

# Leak checking: Apple's AddressSanitizer runtime has none, and aborts any process asked for it.
leaks="detect_leaks=1 "
if [ "$(uname -s)" = "Darwin" ]; then
    scripts/deps.sh llvm
    PATH="$(brew --prefix llvm)/bin:$PATH"  # run-clang-tidy
    leaks=""
else
    scripts/deps.sh clang clang-tidy clang-format libclang-rt-14-dev
fi
clangxx=$(scripts/clang.sh)

for preset in asan tsan; do
    echo "== $preset" >&2
    cmake --preset "$preset" -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null
    cmake --build "build-$preset"
    # The benchmark smoke measures nothing under a sanitizer; the browser test needs no
    # second run to exercise the same service code.
    # A report in the service (a child of the tests) must end it, so that the test fails.
    (cd "build-$preset" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        ASAN_OPTIONS="halt_on_error=1 $leaks${ASAN_OPTIONS:-}" \
        ctest --output-on-failure --timeout 900 -LE 'bench|browser')
done

echo "== fuzz" >&2
scripts/fuzz.sh "${FUZZ_SECONDS:-45}"

echo "== clang-tidy" >&2
run-clang-tidy -quiet -p build -j "$(nproc 2>/dev/null || echo 2)" "$(pwd)/src/" >build/clang-tidy.log 2>&1 || {
    grep -E "warning:|error:" build/clang-tidy.log | sort -u >&2
    echo "clang-tidy found problems: see build/clang-tidy.log" >&2
    exit 1
}
echo "== clang-format" >&2
# The layout is what clang-format 14 makes of .clang-format; other major versions lay out some
# constructs differently, so the check is made only with 14.
if command -v clang-format >/dev/null && clang-format --version | grep -q "version 14\."; then
    find src tests \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run -Werror || {
        echo "clang-format: the files above are not laid out as .clang-format says (clang-format -i)" >&2
        exit 1
    }
else
    echo "clang-format 14 not found: layout not checked" >&2
fi
echo "all passed" >&2
