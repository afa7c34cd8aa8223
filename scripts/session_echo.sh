#!/usr/bin/env bash
# Starts the test gateway and the client on loopback and prints the transfer's figures:
# 4 streams of 16 MiB echoed back, every byte checked by SHA-256. Build first:
#   cmake --preset default && cmake --build --preset default -j3 --target mpq-gateway mpq-client
# Usage: scripts/session_echo.sh [BUILD_DIR] [extra mpq-client options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
shift || true
bin=$build/bin
source "$root/scripts/loopback_gateway.sh"
echo "gateway listening on $addr"
if ! gw_client --streams 4 --bytes 16MiB "$@" 2> "$work/client.err"; then
  tail -5 "$work/client.err" >&2
  exit 1
fi
