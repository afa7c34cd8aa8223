#!/usr/bin/env bash
# Prints, in one run, socks5-direct against microsocks on loopback: one bulk connection, the
# connection rate, and many concurrent connections each moving a fixed amount, with each server's
# memory and threads while those connections sit idle and at its peak. Figures only; nothing is
# asserted.
#
# The connection rate waits on the scheduler more than on either server, so on a shared machine
# it drifts with the load; it is taken in rounds that alternate between the servers, and the
# median round is printed (the rounds follow it).
#
#   tests/socks5/bench_socks5.sh [BIN_DIR]   (default build/default/bin)
# Sizes: BULK_MIB (2048), CONNS per round (1000), ROUNDS (5), CONCURRENT (1000), EACH_KIB (1024).
set -euo pipefail
BIN=${1:-build/default/bin}
BULK_MIB=${BULK_MIB:-2048}
CONNS=${CONNS:-1000}
ROUNDS=${ROUNDS:-5}
CONCURRENT=${CONCURRENT:-1000}
EACH_KIB=${EACH_KIB:-1024}
command -v microsocks >/dev/null || { echo "microsocks is not installed (apt-get install microsocks)"; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
bench() { "$BIN/socks5-bench" --proxy "127.0.0.1:$1" --pid "$2" "${@:3}"; }

echo "cores: $(nproc)  load average: $(cut -d' ' -f1-3 /proc/loadavg)  bulk ${BULK_MIB} MiB  rate over ${ROUNDS} x ${CONNS} connections  ${CONCURRENT} x ${EACH_KIB} KiB"
# socks5-direct takes UDP on its TCP port too.
read -r mport sport < <(/usr/bin/python3 "$(dirname "$0")/../loopback_ports.py" tcp udp+tcp)
microsocks -i 127.0.0.1 -p "$mport" >/dev/null 2>&1 & pids+=($!); mpid=$!
"$BIN/socks5-direct" --listen "127.0.0.1:$sport" --log warning >/dev/null 2>&1 & pids+=($!); spid=$!
wait_port "$mport"
wait_port "$sport"

mrates=() srates=()
for _ in $(seq "$ROUNDS"); do
  mrates+=("$(bench "$mport" "$mpid" --rate-only 1 --conns "$CONNS")")
  srates+=("$(bench "$sport" "$spid" --rate-only 1 --conns "$CONNS")")
done

# The full run's JSON with the rate replaced by the median round; failures of the rounds added.
report() {  # name full-json round-json...
  /usr/bin/python3 - "$@" <<'PY'
import json, statistics, sys
name, full, rounds = sys.argv[1], json.loads(sys.argv[2]), [json.loads(r) for r in sys.argv[3:]]
rates = [r["conns_per_s"] for r in rounds]
full["conns_per_s"] = statistics.median(rates)
full["conns_per_s_rounds"] = rates
full["failures"] += sum(r["failures"] for r in rounds)
print("%-14s %s" % (name, json.dumps(full)))
PY
}
rest=(--bulk-mib "$BULK_MIB" --conns 0 --concurrent "$CONCURRENT" --each-kib "$EACH_KIB")
report microsocks "$(bench "$mport" "$mpid" "${rest[@]}")" "${mrates[@]}"
report socks5-direct "$(bench "$sport" "$spid" "${rest[@]}")" "${srates[@]}"
