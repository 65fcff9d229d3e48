#!/bin/sh
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Seeds come from tests/fuzz/corpus/<target>; what a run learns goes to build-fuzz/corpus/,
# crashes to build-fuzz/crashes/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"request query paths json options conditional"}

cmake --preset fuzz -DCMAKE_CXX_COMPILER="$(scripts/clang.sh)" >/dev/null
cmake --build build-fuzz

mkdir -p build-fuzz/crashes
status=0
for t in $targets; do
    corpus=build-fuzz/corpus/$t
    mkdir -p "$corpus"
    echo "fuzz_$t: ${seconds}s" >&2
    # The service logs every request on stderr; libFuzzer keeps its own report on a copy.
    if ! build-fuzz/tests/fuzz/fuzz_$t -max_total_time="$seconds" -close_fd_mask=2 \
            -artifact_prefix=build-fuzz/crashes/$t- -print_final_stats=1 \
            "$corpus" tests/fuzz/corpus/$t >build-fuzz/fuzz_$t.log 2>&1; then
        echo "fuzz_$t FAILED: see build-fuzz/fuzz_$t.log and build-fuzz/crashes/" >&2
        tail -40 build-fuzz/fuzz_$t.log >&2
        status=1
    fi
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" build-fuzz/fuzz_$t.log | tail -2 >&2 || true
done
exit $status
