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
# Debian's nodejs comes without npm; a node that brings its own npm needs nothing more.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The control API tests' Node client packages, pinned by tests/grpc/package-lock.json.
(cd "$(dirname "$0")/../tests/grpc" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null) ||
  echo "setup: npm ci in tests/grpc failed; the control API test will try again" >&2
