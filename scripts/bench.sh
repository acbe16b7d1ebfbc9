#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark program (by hand; CI only builds them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
for bench in "$root"/build/release/bench/*; do
  [ -x "$bench" ] && [ -f "$bench" ] && "$bench" "$@"
done
