#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: packages already present are skipped, so a warm run does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-thread-dev libboost-regex-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev bzip2
  libleveldb-dev libsnappy-dev
  libboost-system-dev libssl-dev openssl nlohmann-json3-dev libwebsocketpp-dev
  microsocks dante-server iperf3 uhub ncdc tmux rhash libxml2-utils
  python3 curl jq nodejs locales
  libmaxminddb-dev libminiupnpc-dev ca-certificates iproute2
  tinyproxy libmaxmind-db-writer-perl mmdb-bin
  clang-14 libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
