#!/usr/bin/env bash
# Installs what is missing, builds the optimised daemon and starts it on its defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release

daemon="$root/build/release/daemon/torvaned"
if [ ! -x "$daemon" ]; then
  echo "torvaned cannot be started yet: the daemon's process entry is not built in this version." >&2
  exit 1
fi
exec "$daemon" "$@"
