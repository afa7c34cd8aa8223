#!/usr/bin/env bash
# An outage of the primary link in the middle of a transfer over two links in namespaces.
# The client's per-interval trace gives the goodput gap and the failing path's state changes
# (outage_figures.py); the hashes show that no byte was lost or corrupted.
#   fastswitch_netns.sh BIN_DIR [BYTES] [RATE]
# Environment: SCH_MODE (6, fast switching), OUTAGE (drop: both directions silently dropped on
# the link's ingress; down: the client's veth taken down, then up), OUTAGE_AFTER (the share of
# the payload received before the outage, 0.25) and OUTAGE_FOR (seconds, 3), CHECK (switch: the traffic must move to the other path;
# disable: the path must leave state 100 within 3 s and come back), HOLD (how long the client stays after the transfer, so the trace
# shows what follows the outage), KEEP (a directory to keep
# the run's files in), GW_QUIET (empty: the gateway logs too), MODE (echo: the client writes and
# reads the echo back; source: a download), OUTAGE_LINK (busy, the default: the link whose path
# carried the most so far; idle: the other one; or a link number).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
bytes=${2:-16MiB}
rate=${3:-20mbit}
export SCH_MODE=${SCH_MODE:-6} OUTAGE=${OUTAGE:-drop} OUTAGE_AFTER=${OUTAGE_AFTER:-0.25}
export OUTAGE_FOR=${OUTAGE_FOR:-3} CHECK=${CHECK:-switch} MODE=${MODE:-echo}
export OUTAGE_LINK=${OUTAGE_LINK:-busy}
bash "$root/tests/netns/netns.sh" --check || exit $?
if [ "$OUTAGE" = drop ] && ! command -v nft >/dev/null; then
  echo "fastswitch_netns: skipped: needs nft (nftables)" >&2
  exit 77
fi
export bin bytes root here
exec bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$rate:$rate" --rate "2:$rate:$rate" -- \
  bash -euo pipefail -c '
w=$(mktemp -d)
trap "[ -n \"\${KEEP:-}\" ] && cp -r $w \"\$KEEP\"; rm -rf $w" EXIT
. "$here/outage_lib.sh"
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
ip netns exec "$NS_GW" "$bin/mpq-gateway" ${GW_QUIET---quiet} --listen "$GW_ADDR_1:4433" --mode "$MODE" \
  --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
# The outage begins once OUTAGE_AFTER of the payload came back; the busy link is the one whose
# path carried the most so far (sent in echo, received in a download), the idle one the other.
# The watcher starts first: an interpreter can take seconds to start on a loaded machine.
: > "$w/client.out"
python3 - "$w/client.out" "$bytes" "$OUTAGE_AFTER" "$MODE" "$OUTAGE_LINK" > "$w/link" <<PY &
import json, sys, time
open(sys.argv[1] + ".ready", "w").close()
units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
size = sys.argv[2]
total = int(size[:-3]) * units[size[-3:]] if size[-3:] in units else int(size)
for _ in range(2400):
    lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
    trace = [j for j in lines if j.get("progress")]
    if trace and trace[-1]["received"] >= float(sys.argv[3]) * total:
        break
    time.sleep(0.05)
else:
    sys.exit("the transfer did not get going")
key = "rx_bytes" if sys.argv[4] == "source" else "tx_bytes"
best = max((p for p in trace[-1]["paths"] if p["id"] != 0), key=lambda p: p[key])
if sys.argv[5] == "idle":
    print(2 if best["nic"] == "c1" else 1)
else:
    print(best["nic"][1:])
PY
watcher=$!
for _ in $(seq 600); do [ -e "$w/client.out.ready" ] && break; sleep 0.05; done
ip netns exec "$NS_CLIENT" timeout 120 "$bin/mpq-client" --gw "$GW_ADDR_1:4433" \
  --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths --sch-mode "$SCH_MODE" \
  --bytes "$bytes" --mode "$MODE" --progress-ms 50 ${HOLD:+--hold "$HOLD"} > "$w/client.out" 2> "$w/client.err" &
client=$!
wait $watcher || { echo "fastswitch_netns: the transfer did not get going"; exit 1; }
case $OUTAGE_LINK in busy | idle) link=$(cat "$w/link") ;; *) link=$OUTAGE_LINK ;; esac
t0=$(date +%s%3N)
link_outage "$link" on "$OUTAGE"
onset=$(date +%s%3N)
sleep "$OUTAGE_FOR"
back=$(date +%s%3N)
link_outage "$link" off "$OUTAGE"
t1=$(date +%s%3N)
set +e
wait $client
rc=$?
set -e
echo "outage on c$link ($OUTAGE) from $t0 to $t1; client exit $rc; $MODE" | tee "$w/outage"
grep -E "PathID [0-9]+ .*(potentiallyFailed|PING ENABLED|Set PathID)" "$w/client.err" | cut -c1-220 | head -20 || true
args=()
[ "$CHECK" = switch ] && args+=(--require-switch)
[ "$CHECK" = disable ] && args+=(--require-disable 3000)
if ! python3 "$here/outage_figures.py" "$w/client.out" "$t0" "$t1" "c$link" \
    --onset "$onset" --return "$back" "${args[@]}" || [ $rc -ne 0 ]; then
  tail -5 "$w/client.out"; tail -20 "$w/client.err"
  exit 1
fi
'
