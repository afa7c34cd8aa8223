#!/usr/bin/env bash
# Prints session figures on loopback (a benchmark, not a test): one encrypted path with one
# stream and with 8 streams echoed by the test gateway (goodput, client CPU seconds per GB
# moved in both directions, and the gateway's CPU seconds per GB beside it), a raw UDP blast
# of 1350-byte datagrams through the same socket code for comparison, and the packer and
# unpacker micro-benchmarks. Every figure carries the load average it was taken at: on a
# shared machine wall-clock goodput swings with the load, CPU seconds per GB much less.
# A transfer that does not finish within RUN_TIMEOUT (default 120 s) is stopped and reported
# as such, so one stalled run cannot hang the script.
# Usage: scripts/bench_session.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
run_timeout=${RUN_TIMEOUT:-120}
source "$root/scripts/loopback_gateway.sh"
tck=$(getconf CLK_TCK)
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The gateway's user plus system CPU time so far, in clock ticks.
gw_ticks() { awk '{print $14 + $15}' "/proc/$gw_pid/stat"; }
# One transfer: the client's JSON line, then the gateway's CPU seconds per GB moved.
client() {
  local bytes=$1 streams=$2 t0 out rc=0
  t0=$(gw_ticks)
  out=$(timeout "$run_timeout" "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test \
    --ca "$work/pki/ca.pem" --streams "$streams" --bytes "$bytes" 2>/dev/null) || rc=$?
  if [ "$rc" = 124 ]; then
    echo "did not finish within ${run_timeout}s (stalled)  load: $(load)"
    return
  fi
  python3 -c 'import json,sys
try:
    j = json.loads(sys.argv[1])
except ValueError:
    print("no result (exit status %s)" % sys.argv[5]); sys.exit(0)
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
moved = 2 * j["bytes"] * j["streams"] / 1e9
print(sys.argv[1], " gateway_cpu_seconds_per_gb: %.2f" % (cpu / moved if moved else 0))' \
    "$out" "$t0" "$(gw_ticks)" "$tck" "$rc"
  echo "  load: $(load)"
}
echo "1 stream x 256MiB:  $(client 256MiB 1)"
echo "8 streams x 32MiB:  $(client 32MiB 8)"
echo "raw UDP 1350 B, 3s: $("$bin/mpq-client" --udp-blast 3s 2>/dev/null)"
echo "  load: $(load)"
if [ -x "$build/quic/quic_bench" ]; then
  echo "packer and unpacker (quic_bench --benchmark_filter='Pack|Unpack'):"
  "$build/quic/quic_bench" --benchmark_filter='Pack|Unpack' --benchmark_min_time=0.3 2>/dev/null |
    grep -E '^BM_' || true
  echo "  load: $(load)"
fi
