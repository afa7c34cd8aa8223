#!/usr/bin/env bash
# The client's CPU time while every link is out, over two links in namespaces: first an idle
# session (no stream, no flow), then one whose datagram flows keep queueing messages while no
# path can carry them. Either way the loop must sleep through the outage, not spin.
#   idle_cpu_netns.sh BIN_DIR [OUTAGE_SECONDS]
# Prints one JSON line per case with the CPU seconds used during the outage; fails when the
# client used more than half a core (a spinning loop uses all of one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
export OUTAGE_FOR=${2:-4}
bash "$root/tests/netns/netns.sh" --check || exit $?
command -v nft >/dev/null || { echo "idle_cpu_netns: skipped: needs nft (nftables)" >&2; exit 77; }
export bin root here
exec bash "$root/tests/netns/netns.sh" --links 2 -- bash -euo pipefail -c '
w=$(mktemp -d)
trap "rm -rf $w" EXIT
. "$here/outage_lib.sh"
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
ip netns exec "$NS_GW" "$bin/mpq-gateway" --quiet --mode echo --listen "$GW_ADDR_1:4433" \
  --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
for _ in $(seq 300); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
status=0
run_case() {  # name, then the workload flags
  local name=$1
  shift
  # The hold outlasts the measurement by far (a loaded machine makes each nft call slow); the
  # client is ended once the figures are taken.
  local hold=$((OUTAGE_FOR + 30))
  ip netns exec "$NS_CLIENT" timeout 90 "$bin/mpq-client" --quiet --gw "$GW_ADDR_1:4433" \
    --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths "$@" \
    --hold "${hold}s" > "$w/$name.out" 2> "$w/$name.err" &
  local client=$! pid
  sleep 3
  pid=$(pgrep -P "$client" mpq-client)  # timeout runs the client as its child
  link_outage 1 on drop
  link_outage 2 on drop
  local c0 t0 c1 t1
  c0=$(cpu_seconds "$pid"); t0=$(date +%s.%N)
  sleep "$OUTAGE_FOR"
  c1=$(cpu_seconds "$pid"); t1=$(date +%s.%N)
  link_outage 1 off drop
  link_outage 2 off drop
  kill "$pid" 2>/dev/null || true
  wait "$client" || true
  python3 - "$name" "$c0" "$c1" "$t0" "$t1" <<PY || status=1
import json, sys
name, c0, c1, t0, t1 = sys.argv[1], *map(float, sys.argv[2:])
share = (c1 - c0) / (t1 - t0)
print(json.dumps({"case": name, "outage_s": round(t1 - t0, 2), "cpu_s": round(c1 - c0, 3),
                  "cpu_share": round(share, 4)}))
sys.exit(0 if share < 0.5 else "idle_cpu_netns: %s: the client used %.0f%% of a core" % (name, share * 100))
PY
}
run_case idle --streams 0
run_case datagrams --streams 0 --flows 2 --msgs $((200 * (OUTAGE_FOR + 4))) --msg-size 200 --rate 200
exit $status
'
