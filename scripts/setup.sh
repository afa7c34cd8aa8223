#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run again:
# it runs apt-get only when something is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld time
  libssl-dev openssl zlib1g-dev gzip nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-go python3 python3-cryptography python3-dnspython curl
  libcurl4-openssl-dev tinyproxy dnsmasq-base tcpdump
  python3-socks dante-server proxychains4 netcat-openbsd microsocks
  nodejs ccache iperf3 mptcpize nftables iproute2
  protobuf-compiler protobuf-compiler-grpc libgrpc++-dev libprotobuf-dev libcpp-httplib-dev socat
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The control API's independent client (its tests and the demo) runs on Node.js with the npm
# packages pinned in tests/grpc; npm ci installs exactly the lock file's versions.
if ! command -v npm >/dev/null; then
  [ "$(id -u)" -eq 0 ] && SUDO="" || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq npm >/dev/null
fi
grpc_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/grpc"
if [ ! -f "$grpc_tests/node_modules/.package-lock.json" ] ||
   [ "$grpc_tests/package-lock.json" -nt "$grpc_tests/node_modules/.package-lock.json" ]; then
  echo "installing the npm packages of tests/grpc"
  (cd "$grpc_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
