#!/usr/bin/env bash
# One download through two shaped links in namespaces under a scheduler policy, the sending
# end (the gateway) dumping its paths and streams every 100 ms, for replay_dumps.py. Prints the
# client's result line; the run's files stay in OUT_DIR (gw.err holds the dumps). Root only.
#   policy_run_netns.sh BIN_DIR OUT_DIR SCH_MODE RATE1 RATE2 [BYTES]
#   e.g. policy_run_netns.sh build/default/bin /tmp/blest 5 20mbit 20mbit 32MiB
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export bin=$(cd "$1" && pwd) out=$2 sch=$3 bytes=${6:-32MiB} root
mkdir -p "$out"
bash "$root/tests/netns/netns.sh" --check || exit $?
bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$4:$4" --rate "2:$5:$5" -- bash -c '
w=$out
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
ip netns exec "$NS_GW" env DBG_STATS=0.1 "$bin/mpq-gateway" --debug --mode source \
  --listen "$GW_ADDR_1:4433" --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
g=$!
for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
timeout 200 ip netns exec "$NS_CLIENT" "$bin/mpq-client" --gw "$GW_ADDR_1:4433" \
  --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths --sch-mode "$sch" \
  --bytes "$bytes" --mode source --progress-ms 100 > "$w/client.out" 2> "$w/client.err"
kill -INT $g; wait $g
tail -1 "$w/client.out"
'
