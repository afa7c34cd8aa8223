#!/usr/bin/env bash
# Where a short silence on every link comes from: a transfer over two shaped links in
# namespaces with a capture on each client veth and, every 5 ms, each thread's CPU time and
# run-queue wait from /proc (schedstat) for the client and the gateway. silence_report.py then
# lists each silence on all links at once and what each thread did during it: waiting on the
# run queue means the machine starved it, neither running nor waiting means it slept.
#   silence_netns.sh BIN_DIR [BYTES] [RATE]
# Environment: SCH_MODE (6), KEEP (a directory for the run's files), NICE (10: the programs'
# priority, as under ctest).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
bytes=${2:-32MiB}
rate=${3:-20mbit}
export SCH_MODE=${SCH_MODE:-6} NICE=${NICE:-10}
bash "$root/tests/netns/netns.sh" --check || exit $?
command -v tcpdump >/dev/null || { echo "silence_netns: skipped: needs tcpdump" >&2; exit 77; }
export bin bytes root here
exec bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$rate:$rate" --rate "2:$rate:$rate" -- \
  bash -euo pipefail -c '
w=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp -r "$w"/. "$KEEP"
  rm -rf "$w"
}
trap cleanup EXIT
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
for i in 1 2; do
  ip netns exec "$NS_CLIENT" tcpdump -q -n -s 64 -B 16384 -i "c$i" -w "$w/c$i.pcap" udp 2> "$w/tcpdump$i.err" &
  pids+=($!)
done
ip netns exec "$NS_GW" nice -n "$NICE" "$bin/mpq-gateway" --listen "$GW_ADDR_1:4433" \
  --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
gw=$!
pids+=($gw)
for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
sleep 0.5  # the captures are open
ip netns exec "$NS_CLIENT" nice -n "$NICE" timeout 120 "$bin/mpq-client" --gw "$GW_ADDR_1:4433" \
  --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths --sch-mode "$SCH_MODE" \
  --bytes "$bytes" --progress-ms 50 > "$w/client.out" 2> "$w/client.err" &
client=$!
pids+=($client)
# ip netns exec replaces itself with the program, so these are the programs themselves.
python3 "$here/silence_report.py" --sample "$w/sched.jsonl" "$client" "$gw" &
sampler=$!
set +e
wait $client
rc=$?
set -e
kill $sampler 2>/dev/null || true
wait $sampler 2>/dev/null || true
sleep 0.3
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()
echo "client exit $rc; load $(cut -d" " -f1-3 /proc/loadavg)"
python3 "$here/silence_report.py" --report "$w"
'
