#!/usr/bin/env bash
# Installs what is missing, builds the optimised daemon and runs it in the foreground.
#
#   scripts/run.sh [--http-port=N] [--https-port=N] [torvaned options]
#
# The two port options set the web server's ports (0 turns one off) before the start; every other
# argument goes to torvaned as it stands (for example -c=DIR for another settings directory, or -d).
# When the settings directory has no web user yet, the daemon's own wizard first sets up the ports
# (5600 and 5601 unless given) and an administrator "admin" with a random password, and the address
# and credentials are printed once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

http_port=
https_port=
daemon_options=()
settings_options=()
for argument in "$@"; do
  case "$argument" in
    --http-port=*) http_port=${argument#*=} ;;
    --https-port=*) https_port=${argument#*=} ;;
    *)
      daemon_options+=("$argument")
      case "$argument" in
        -[cC]=*) settings_options+=("$argument") ;;
      esac
      ;;
  esac
done
for port in "$http_port" "$https_port"; do
  if [ -n "$port" ] && ! [[ "$port" =~ ^[0-9]+$ && "$port" -le 65535 ]]; then
    echo "Not a port number: $port (use 0 to 65535; 0 turns the server off)" >&2
    exit 2
  fi
done

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
daemon="$root/build/release/daemon/torvaned"

first_run=false
if "$daemon" "${settings_options[@]}" --list-users | grep -q '^No users exist$'; then
  first_run=true
fi

if $first_run || [ -n "$http_port" ] || [ -n "$https_port" ]; then
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | cut -c 1-20)
  # The two ports (an empty answer keeps the one set), then, when there is no user yet, the first
  # user's name and password, twice.
  answers=("$http_port" "$https_port")
  if $first_run; then
    answers+=(admin "$password" "$password")
  fi
  if ! wizard=$(printf '%s\n' "${answers[@]}" | "$daemon" "${settings_options[@]}" --configure 2>&1) ||
     ! grep -q 'Configuration was written to' <<<"$wizard"; then
    echo "$wizard" >&2
    echo "The configuration wizard failed." >&2
    exit 1
  fi
  address=$(grep -o 'http://<server address>:[0-9]*' <<<"$wizard" | head -n 1 | sed 's/<server address>/localhost/')
  if [ -z "$address" ]; then
    address=$(grep -o 'https://<server address>:[0-9]*' <<<"$wizard" | head -n 1 | sed 's/<server address>/localhost/')
  fi
  echo
  echo "torvaned is set up. Its web API is at ${address:-the configured address}/api/v1/"
  echo "(see \"First steps\" in README.md; it serves no web pages unless started with --web-resources=DIR)."
  if $first_run; then
    echo "Log in to it as:"
    echo "  user:     admin"
    echo "  password: $password"
    echo "(shown only this once; change it through the API, or with the daemon stopped:"
    echo " $daemon ${settings_options[*]:+${settings_options[*]} }--add-user)"
  fi
  echo
fi

exec "$daemon" "${daemon_options[@]}"
