#!/usr/bin/env bash
# Installs what is missing, builds the optimised daemon and runs it in the foreground. The arguments
# go to torvaned (for example -c=DIR for another settings directory). When the settings directory has
# no web user yet, the daemon's own wizard first sets up the default ports and an administrator
# "admin" with a random password, and the address and credentials are printed once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
daemon="$root/build/release/daemon/torvaned"

if "$daemon" "$@" --list-users | grep -q '^No users exist$'; then
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | cut -c 1-20)
  # Empty answers keep the default ports; then the first user's name and password, twice.
  wizard=$(printf '\n\nadmin\n%s\n%s\n' "$password" "$password" | "$daemon" "$@" --configure)
  if ! grep -q 'Configuration was written to' <<<"$wizard"; then
    echo "$wizard" >&2
    echo "The configuration wizard failed." >&2
    exit 1
  fi
  address=$(grep -o 'http://<server address>:[0-9]*' <<<"$wizard" | head -n 1 | sed 's/<server address>/localhost/')
  echo
  echo "torvaned is set up. Log in at ${address:-the configured address} as:"
  echo "  user:     admin"
  echo "  password: $password"
  echo "(shown only this once; change it with: $daemon --add-user)"
  echo
fi

exec "$daemon" "$@"
