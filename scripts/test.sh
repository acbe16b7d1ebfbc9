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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build/test" && ctest --output-on-failure -j "$jobs")

# A reported race makes the test process exit non-zero, so it fails like a memory error does. Without
# address randomisation, as kernels that randomise more bits than the sanitizer expects make it fail.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
(cd "$root/build/tsan" && setarch "$(uname -m)" --addr-no-randomize ctest --output-on-failure -j "$jobs")
