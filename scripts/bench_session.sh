#!/usr/bin/env bash
# Prints session figures on loopback (a benchmark, not a test): one encrypted path with one
# stream and with 8 streams echoed by the test gateway (goodput, client CPU seconds per GB
# moved in both directions, and the gateway's CPU seconds per GB beside it), and a raw UDP
# blast of 1350-byte datagrams through the same socket code for comparison.
# Usage: scripts/bench_session.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
source "$root/scripts/loopback_gateway.sh"
tck=$(getconf CLK_TCK)
# The gateway's user plus system CPU time so far, in clock ticks.
gw_ticks() { awk '{print $14 + $15}' "/proc/$gw_pid/stat"; }
# One transfer: the client's JSON line, then the gateway's CPU seconds per GB moved.
client() {
  local bytes=$1 streams=$2 t0 out
  t0=$(gw_ticks)
  out=$(gw_client --streams "$streams" --bytes "$bytes" 2>/dev/null)
  python3 -c 'import json,sys
j = json.loads(sys.argv[1]); cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
moved = 2 * j["bytes"] * j["streams"] / 1e9
print(sys.argv[1], " gateway_cpu_seconds_per_gb: %.2f" % (cpu / moved if moved else 0))' \
    "$out" "$t0" "$(gw_ticks)" "$tck"
}
echo "1 stream x 256MiB:  $(client 256MiB 1)"
echo "8 streams x 32MiB:  $(client 32MiB 8)"
echo "raw UDP 1350 B, 3s: $("$bin/mpq-client" --udp-blast 3s 2>/dev/null)"
