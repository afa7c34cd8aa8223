#!/usr/bin/env bash
# One transfer through the echo gateway over the links the namespace harness built; keeps the
# evidence in OUT: the client's and gateway's output, per-path figures and the tbf counters.
# Runs inside tests/netns/netns.sh (NS_CLIENT, NS_GW, GW_ADDR_1 set).
#   bond_run.sh BIN_DIR OUT BYTES TIMEOUT [CLIENT_ARG]...
set -uo pipefail
bin=$1 out=$2 bytes=$3 limit=$4
shift 4
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
if [ ! -s "$out/pki/ca.pem" ]; then
  bash "$root/tests/crypto/make_pki.sh" "$out/pki" >/dev/null
  cat "$out/pki/leaf_ec.pem" "$out/pki/int.pem" > "$out/pki/chain.pem"
fi
ip netns exec "$NS_GW" ${GW_WRAP:-} "$bin/mpq-gateway" ${GW_ARGS:---quiet} --listen "$GW_ADDR_1:4433" \
  --cert "$out/pki/chain.pem" --key "$out/pki/leaf_ec.key" > "$out/gw.out" 2> "$out/gw.err" &
gw=$!
for _ in $(seq 50); do [ -s "$out/gw.out" ] && break; sleep 0.1; done
caps=()
if [ -n "${CAPTURE:-}" ]; then
  for i in 1 2; do
    ip netns exec "$NS_CLIENT" tcpdump -i "c$i" -s 64 -U -w "$out/c$i.pcap" udp 2> /dev/null &
    caps+=($!)
    ip netns exec "$NS_GW" tcpdump -i "g$i" -s 64 -U -w "$out/g$i.pcap" udp 2> /dev/null &
    caps+=($!)
  done
  sleep 0.5
fi
# CPU seconds per thread (utime+stime) of the gateway and the client, busiest first, sampled
# each second while the transfer runs.
threads() {  # pid file
  for t in /proc/"$1"/task/*; do
    awk -v hz="$(getconf CLK_TCK)" '{sub(/^[^(]*\(/, ""); split($0, a, ") "); split(a[2], f, " "); printf "%8.2f %s\n", (f[12] + f[13]) / hz, a[1]}' "$t/stat"
  done 2>/dev/null | sort -rn > "$2.tmp" && [ -s "$2.tmp" ] && mv "$2.tmp" "$2"
}
( while kill -0 "$gw" 2>/dev/null; do
    threads "$gw" "$out/gw_threads.txt"
    for c in $(pgrep -P "$(cat "$out/client.pid" 2>/dev/null || echo 0)" 2>/dev/null); do
      threads "$c" "$out/client_threads.txt"
    done
    sleep 1
  done ) &
sampler=$!
timeout "$limit" ip netns exec "$NS_CLIENT" "$bin/mpq-client" ${CLIENT_LOG:---quiet} \
  --gw "$GW_ADDR_1:4433" --server-name gw.test --ca "$out/pki/ca.pem" ${PATH_ARGS---ifaces c1,c2 --create-paths} \
  --dump-paths --bytes "$bytes" "$@" > "$out/client.json" 2> "$out/client.err" &
echo $! > "$out/client.pid"
wait $!
rc=$?
kill "$sampler" 2>/dev/null
kill -INT "$gw" "${caps[@]}" 2>/dev/null
wait 2>/dev/null
{
  for ns in "$NS_CLIENT" "$NS_GW"; do ip netns exec "$ns" tc -s qdisc show; done
} > "$out/tc.txt" 2>&1
echo "$rc" > "$out/rc"
exit "$rc"
