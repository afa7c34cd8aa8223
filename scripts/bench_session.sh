#!/usr/bin/env bash
# Prints session figures on loopback (a benchmark, not a test): one encrypted path with one
# stream and with 8 streams, echoed by the test gateway and downloaded from it (`--mode
# source`): goodput, client CPU seconds per GB moved, and the gateway's CPU seconds per GB
# beside it; a raw UDP blast of 1350-byte datagrams through the same socket code (the path
# writer's batched send, the socket readers' batched read, the session's buffer sizes) for
# comparison; and the packer and unpacker micro-benchmarks. The blast runs first, and every
# transfer line ends with its goodput's ratio to the blast's median. Every figure carries the
# load average it was taken at: on a shared machine wall-clock goodput swings with the load,
# CPU seconds per GB much less.
# The transfers run once per application write size in WRITE_SIZES (default "32KiB 512KiB":
# 32 KiB is what a relay moving TCP reads writes; a blocking write hands over one write at a
# time, so the size sets how much each hand-off carries). The client writes that much per
# call and the gateway, started afresh for each size and mode, reads and echoes (or sends) up
# to that much. MODES (default "echo source") picks the transfers.
# Where `perf stat` works, each line also gives the client's context switches per MB moved
# (every thread hand-off that parks costs one).
# A transfer that does not finish within RUN_TIMEOUT (default 120 s) is stopped and reported
# as such, so one stalled run cannot hang the script.
# Usage: scripts/bench_session.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
run_timeout=${RUN_TIMEOUT:-120}
write_sizes=${WRITE_SIZES:-32KiB 512KiB}
modes=${MODES:-echo source}
tck=$(getconf CLK_TCK)
perf_ok=
perf stat -e context-switches -o /dev/null true 2>/dev/null && perf_ok=1
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The gateway's user plus system CPU time so far, in clock ticks.
gw_ticks() { awk '{print $14 + $15}' "/proc/$gw_pid/stat"; }
# The system's count of UDP datagrams dropped for a full receive buffer (all processes).
udp_rcvbuf_errors() {
  awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' \
    /proc/net/snmp
}
# perf stat's CSV value of one event.
perf_value() { awk -F, -v e="$2" '$3 ~ e {print $1}' "$1" 2>/dev/null | head -1; }
# One transfer: the client's JSON line, then the gateway's CPU seconds per GB moved and, with
# perf, the client's context switches per MB.
client() {
  local bytes=$1 streams=$2 ws=$3 mode=$4 t0 out rc=0
  local cs_client=$work/cs_client.csv
  rm -f "$cs_client"
  t0=$(gw_ticks)
  local drops0
  drops0=$(udp_rcvbuf_errors)
  local cmd=(timeout "$run_timeout" "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test
    --ca "$work/pki/ca.pem" --streams "$streams" --bytes "$bytes" --write-size "$ws" --mode "$mode")
  [ -n "$perf_ok" ] && cmd=(perf stat -x, -e context-switches,task-clock -o "$cs_client" "${cmd[@]}")
  out=$("${cmd[@]}" 2>/dev/null) || rc=$?
  if [ "$rc" = 124 ]; then
    echo "did not finish within ${run_timeout}s (stalled)  load: $(load)" \
      " UDP receive buffer drops (system-wide): $(($(udp_rcvbuf_errors) - drops0))"
    return
  fi
  python3 -c 'import json,sys
try:
    j = json.loads(sys.argv[1])
except ValueError:
    print("no result (exit status %s)" % sys.argv[5]); sys.exit(0)
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
# An echo moves every byte twice, a download once.
moved = (2 if sys.argv[7] == "echo" else 1) * j["bytes"] * j["streams"] / 1e9
line = sys.argv[1] + " gateway_cpu_seconds_per_gb: %.2f" % (cpu / moved if moved else 0)
if sys.argv[6] and moved:
    line += " client_context_switches_per_mb: %.1f" % (float(sys.argv[6]) / moved / 1e3)
if float(sys.argv[8]) > 0:
    line += " ratio_to_raw_udp: %.2f" % (j.get("goodput_mbps", 0) / float(sys.argv[8]))
print(line)' \
    "$out" "$t0" "$(gw_ticks)" "$tck" "$rc" "$(perf_value "$cs_client" context-switches)" \
    "$mode" "$blast_mbps"
  echo "  load: $(load)  UDP receive buffer drops (system-wide): $(($(udp_rcvbuf_errors) - drops0))"
}
blast=$("$bin/mpq-client" --udp-blast 3s 2>/dev/null) || true
blast_mbps=$(python3 -c 'import json,sys
try:
    print(json.loads(sys.argv[1])["received_mbps"])
except (ValueError, KeyError):
    print(0)' "$blast")
echo "raw UDP 1350 B, 5 rounds in 3s (received_mbps is their median): $blast"
echo "  load: $(load)"
for mode in $modes; do
  for ws in $write_sizes; do
    (
      GW_ARGS="--write-size $ws --mode $mode"
      source "$root/scripts/loopback_gateway.sh"
      if [ "$mode" = echo ]; then
        echo "echo, application writes of $ws (client and gateway --write-size $ws):"
        echo "1 stream x 256MiB:  $(client 256MiB 1 "$ws" echo)"
        echo "8 streams x 32MiB:  $(client 32MiB 8 "$ws" echo)"
      else
        echo "download (gateway --mode source --write-size $ws):"
        echo "1 stream x 512MiB:  $(client 512MiB 1 "$ws" source)"
        echo "8 streams x 64MiB:  $(client 64MiB 8 "$ws" source)"
      fi
    )
  done
done
if [ -x "$build/quic/quic_bench" ]; then
  echo "packer and unpacker (quic_bench --benchmark_filter='Pack|Unpack'):"
  "$build/quic/quic_bench" --benchmark_filter='Pack|Unpack' --benchmark_min_time=0.3 2>/dev/null |
    grep -E '^BM_' || true
  echo "  load: $(load)"
fi
