#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in their own clang tree (build/fuzz) and runs each for the
# given seconds (default 60), at most TORVANE_JOBS at a time, from its committed seeds and the corpus
# it grew in earlier runs. Names after the seconds pick targets; TORVANE_FUZZ_SKIP lists targets to
# leave out. A crash or a broken expectation fails the run and leaves its input under build/fuzz/runs/.
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TORVANE_JOBS:-$(nproc)}
tree="$root/build/fuzz"

"$root/scripts/install-deps.sh"
# -O1: at -O2 clang spends many minutes on the sanitized initialisers of the string table; the
# assertions stay on, since they are findings too.
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTORVANE_FUZZ=ON -DTORVANE_TESTS=OFF -DTORVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$tree" --target fuzzers -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# File-based targets write a file per input: keep that in memory where it can be.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local name=$1 run="$tree/runs/$1" status=0
  # The grown corpus is kept; crash inputs of earlier runs are not, so what is there is this run's.
  rm -rf "$run/artifacts"
  mkdir -p "$run/corpus" "$run/artifacts"
  # Relative paths a target may be led to create end up inside its own run directory.
  (cd "$run" && "$tree/fuzz/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "$root/fuzz/corpus/$name") >"$run/log" 2>&1 || status=$?
  echo "$status" >"$run/status"
}

skip=" ${TORVANE_FUZZ_SKIP:-} "
started=()
for name in "${targets[@]}"; do
  if [[ "$skip" == *" $name "* ]]; then
    echo "$name: skipped"
    continue
  fi
  [ -x "$tree/fuzz/$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  rm -f "$tree/runs/$name/status"
  run_target "$name" &
  started+=("$name")
done
wait

failed=()
for name in "${started[@]}"; do
  run="$tree/runs/$name"
  if [ "$(cat "$run/status" 2>/dev/null)" = 0 ]; then
    echo "$name: $(grep -o 'number_of_executed_units: [0-9]*' "$run/log" | grep -o '[0-9]*$') executions, no crash"
  else
    failed+=("$name")
    echo "$name: FAILED (log: $run/log)" >&2
    tail -n 40 "$run/log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
