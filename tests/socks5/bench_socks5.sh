#!/usr/bin/env bash
# Prints, in one run, socks5-direct against microsocks on loopback: one bulk connection, the
# connection rate, and many concurrent connections each moving a fixed amount, with each server's
# memory while those connections sit idle and at its peak. Figures only; nothing is asserted.
#
#   tests/socks5/bench_socks5.sh [BIN_DIR]   (default build/default/bin)
# Sizes: BULK_MIB (2048), CONNS (5000), CONCURRENT (1000), EACH_KIB (1024).
set -euo pipefail
BIN=${1:-build/default/bin}
BULK_MIB=${BULK_MIB:-2048}
CONNS=${CONNS:-5000}
CONCURRENT=${CONCURRENT:-1000}
EACH_KIB=${EACH_KIB:-1024}
command -v microsocks >/dev/null || { echo "microsocks is not installed (apt-get install microsocks)"; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

run() {  # name port pid
  wait_port "$2"
  local out
  out=$("$BIN/socks5-bench" --proxy "127.0.0.1:$2" --pid "$3" --bulk-mib "$BULK_MIB" \
        --conns "$CONNS" --concurrent "$CONCURRENT" --each-kib "$EACH_KIB")
  printf '%-14s %s\n' "$1" "$out"
}

echo "cores: $(nproc)  load average: $(cut -d' ' -f1-3 /proc/loadavg)  bulk ${BULK_MIB} MiB  rate over ${CONNS} connections  ${CONCURRENT} x ${EACH_KIB} KiB"
p=$(free_port)
microsocks -i 127.0.0.1 -p "$p" >/dev/null 2>&1 & pids+=($!)
run microsocks "$p" "${pids[-1]}"
p=$(free_port)
"$BIN/socks5-direct" --listen "127.0.0.1:$p" --log warning >/dev/null 2>&1 & pids+=($!)
run socks5-direct "$p" "${pids[-1]}"
