#!/usr/bin/env bash
# Two links in namespaces (tbf 50 and 10 Mbit/s): the client makes a path over each interface,
# moves the payload through the echo gateway with equal hashes, both extra paths carry data,
# and a capture on each client veth shows each path ID on one link only.
#   multipath_netns.sh BIN_DIR [BYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
bytes=${2:-8MiB}
bash "$root/tests/netns/netns.sh" --check || exit $?
. "$root/tests/oracle_require.sh"
require_program multipath_netns tcpdump
export bin bytes root here
exec bash "$root/tests/netns/netns.sh" --links 2 --rate 1:50mbit:50mbit --rate 2:10mbit:10mbit -- \
  bash -euo pipefail -c '
w=$(mktemp -d)
trap "rm -rf $w" EXIT
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
ip netns exec "$NS_GW" "$bin/mpq-gateway" --quiet --listen "$GW_ADDR_1:4433" \
  --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
# Every path leaves through the listen socket: its send buffer must hold more than a slow
# link queues (the default 208 KiB let link 2 block link 1), so ask for 8 MiB (ss shows twice).
tb=$(ip netns exec "$NS_GW" ss -uamnH "sport = :4433" | sed -n "s/.*,tb\([0-9]*\),.*/\1/p" | head -1)
[ "${tb:-0}" -ge $((16 << 20)) ] || { echo "gateway listen socket send buffer ${tb:-?} < 16 MiB"; exit 1; }
for i in 1 2; do
  ip netns exec "$NS_CLIENT" tcpdump -i "c$i" -s 96 -U -w "$w/c$i.pcap" "udp and dst port 4433" \
    2> "$w/tcpdump$i.err" &
  caps="${caps:-} $!"
done
sleep 1
set +e
timeout 120 ip netns exec "$NS_CLIENT" "$bin/mpq-client" --quiet --gw "$GW_ADDR_1:4433" \
  --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths --bytes "$bytes" \
  > "$w/client.json" 2> "$w/client.err"
rc=$?
set -e
sleep 0.5
for pid in $caps; do kill -INT "$pid" 2>/dev/null || true; done
for pid in $caps; do wait "$pid" || true; done
[ $rc -eq 0 ] || { echo "client failed ($rc):"; tail -20 "$w/client.err"; cat "$w/client.json"; cp -r "$w" /tmp/multipath_netns_failed.$$ 2>/dev/null; exit 1; }
python3 - "$w" <<PY
import json, subprocess, sys
w = sys.argv[1]
res = json.loads(open(w + "/client.json").read().splitlines()[-1])
assert res["ok"], res
paths = {p["nic"]: p for p in res["paths"] if p["id"] != 0}
print("paths:", json.dumps(res["paths"]))
for nic in ("c1", "c2"):
    assert nic in paths, f"no path on {nic}: {res}"
    assert paths[nic]["tx_bytes"] > 0.05 * res["bytes"], f"path on {nic} carried too little: {paths[nic]}"
seen = {}
for nic in ("c1", "c2"):
    out = subprocess.run([sys.executable, "$here/pcap_paths.py", f"{w}/{nic}.pcap"],
                         capture_output=True, text=True, check=True).stdout
    seen[nic] = {int(k): v for k, v in json.loads(out).items()}
    print(nic, "datagrams by path ID:", seen[nic])
for nic in ("c1", "c2"):
    other = "c2" if nic == "c1" else "c1"
    own = paths[nic]["id"]
    assert own in seen[nic], f"path {own} never seen on {nic}"
    assert own not in seen[other], f"path {own} of {nic} also left on {other}"
# Path 0 is the dial socket, routed by the main table over link 1: never on link 2.
assert set(seen["c2"]) == {paths["c2"]["id"]}, seen
print("multipath_netns: ok")
PY
# The model-based policies over the same links: they used to stall, or end the session when a
# lost packet let the rest of a send pass ignore every window.
for mode in 3 5; do
  set +e
  timeout 120 ip netns exec "$NS_CLIENT" "$bin/mpq-client" --quiet --gw "$GW_ADDR_1:4433" \
    --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths --sch-mode $mode \
    --bytes "$bytes" > "$w/client$mode.json" 2> "$w/client$mode.err"
  rc=$?
  set -e
  [ $rc -eq 0 ] || { echo "sch-mode $mode failed ($rc):"; tail -5 "$w/client$mode.err"; cat "$w/client$mode.json"; exit 1; }
  python3 - "$w/client$mode.json" $mode <<PY
import json, sys
res = json.loads(open(sys.argv[1]).read().splitlines()[-1])
assert res["ok"], res
# Either policy may leave the slow path idle when waiting for the fast one finishes sooner.
print("multipath_netns: sch-mode", sys.argv[2], "ok,", round(res["goodput_mbps"], 1), "Mbit/s,",
      "bytes sent by path:", {p["id"]: p["tx_bytes"] for p in res["paths"]})
PY
done
'
