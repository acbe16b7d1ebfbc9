#!/usr/bin/env bash
# Installs what is missing, builds the test tree (ASan + UBSan), the ThreadSanitizer tree and the
# optimised tree, and runs every test in both sanitizer trees.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TORVANE_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
"$root/scripts/build.sh" tsan
"$root/scripts/build.sh" release

# Runs one tree's tests; on a failure it repeats the end of each failed test's output last, where a
# log that keeps only its tail still shows why.
run_tests() {
    local tree=$1
    shift
    if (cd "$tree" && "$@" ctest --output-on-failure -j "$jobs"); then
        return 0
    fi
    local failed=$tree/Testing/Temporary/LastTestsFailed.log
    local log=$tree/Testing/Temporary/LastTest.log
    local name
    for name in $(cut -d: -f2- "$failed" 2>/dev/null); do
        echo "==== the end of what $name printed ===="
        awk -v start="Testing: $name" -v stop="\"$name\" end time" '
            substr($0, length($0) - length(start) + 1) == start { keep = 1 }
            keep { print }
            index($0, stop) == 1 { keep = 0 }' "$log" | tail -n 60
    done
    return 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_tests "$root/build/test"

# A reported race makes the test process exit non-zero, so it fails like a memory error does. Without
# address randomisation, as kernels that randomise more bits than the sanitizer expects make it fail.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
run_tests "$root/build/tsan" setarch "$(uname -m)" --addr-no-randomize
