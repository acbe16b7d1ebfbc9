#!/usr/bin/env bash
# Configures and builds one tree: "test" (AddressSanitizer and UBSan), "tsan" (ThreadSanitizer), both
# with warnings as errors, or "release" (optimised). The benchmarks are built in the optimised tree
# only: with sanitizers and debug information each is hundreds of megabytes, and a machine's disk
# does not hold them beside two sanitizer trees.
set -euo pipefail
kind=${1:?usage: build.sh test|tsan|release}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TORVANE_JOBS:-$(nproc)}

case "$kind" in
  test)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_SANITIZE=ON -DTORVANE_WERROR=ON
                  -DTORVANE_BENCHMARKS=OFF) ;;
  # -O1: at -O2 GCC's flow warnings give false alarms on the instrumented code.
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
                  -DTORVANE_SANITIZE_THREAD=ON -DTORVANE_WERROR=ON -DTORVANE_BENCHMARKS=OFF) ;;
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTORVANE_WERROR=ON -DTORVANE_TESTS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$root/build/$kind" -j "$jobs"
