#!/usr/bin/env bash
# Prints datagram-flow figures on loopback (a benchmark, not a test): 1200-byte messages on one
# encrypted path, echoed by the test gateway; messages per second and Mbit/s delivered back to
# the client, loss, and CPU seconds per million messages of the client (which writes and reads
# each message) and of the gateway (which reads and writes it once).
# Usage: scripts/bench_datagram.sh [BUILD_DIR] [MESSAGES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
msgs=${2:-100000}
bin=$build/bin
source "$root/scripts/loopback_gateway.sh"
tck=$(getconf CLK_TCK)
gw_cpu() { awk -v t="$tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$gw_pid/stat"; }
run() {
  local label=$1; shift
  local before out after
  before=$(gw_cpu)
  out=$(gw_client --streams 0 --msg-size 1200 "$@" 2>/dev/null || true)
  after=$(gw_cpu)
  python3 - "$label" "$before" "$after" "$out" <<'PY'
import json, sys
label, before, after, out = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
try:
    d = json.loads(out.splitlines()[-1])["datagrams"]
except (IndexError, KeyError, ValueError):
    print("%s: no figures (%r)" % (label, out[-300:])); sys.exit(0)
n = d["delivered"]
print("%-34s %8.0f msgs/s %7.1f Mbit/s  lost %d/%d  client %.1f CPU s/M msgs  gateway %.1f CPU s/M msgs  owd p50 %.2f p99 %.2f ms"
      % (label, d["msgs_per_s"], d["mbps"], d["lost"], d["sent"], d["cpu_seconds_per_million_msgs"],
         (float(after) - float(before)) / (n / 1e6) if n else 0, d["owd_ms"]["p50"], d["owd_ms"]["p99"]))
PY
}
run "1 flow, paced by the echo:" --flows 1 --msgs "$msgs"
run "4 flows, paced by the echo:" --flows 4 --msgs $((msgs / 4))
run "1 flow at 10000 msgs/s:" --flows 1 --msgs $((msgs / 2)) --rate 10000
