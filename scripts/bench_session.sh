#!/usr/bin/env bash
# Prints session figures on loopback (a benchmark, not a test): one encrypted path with one
# stream and with 8 streams echoed by the test gateway (goodput, client CPU seconds per GB
# moved in both directions), and a raw UDP blast of 1350-byte datagrams through the same
# socket code for comparison.
# Usage: scripts/bench_session.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
source "$root/scripts/loopback_gateway.sh"
client() { gw_client "$@" 2>/dev/null; }
echo "1 stream x 256MiB:  $(client --streams 1 --bytes 256MiB)"
echo "8 streams x 32MiB:  $(client --streams 8 --bytes 32MiB)"
echo "raw UDP 1350 B, 3s: $("$bin/mpq-client" --udp-blast 3s 2>/dev/null)"
