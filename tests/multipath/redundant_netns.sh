#!/usr/bin/env bash
# Redundant stream writes over two links with random loss: linkem drops 5 % in each direction
# (no rate: redundant paths are held only by their tracked-packet limit, so a shaped link
# mostly measures its drop-tail queue). `mpq-client --ifaces c1,c2 --create-paths --sch-mode 255` moves the
# payload through the echo gateway with equal hashes. The gateway takes the client's redundant
# run mode, so its echo stream (made after the client's paths, --wait-paths 2) is redundant too.
# A write is done once one copy is acknowledged, and a path that lags skips the rest of it, so
# what holds on every run is that each write went whole on some path: the paths together carry
# at least the payload each way. Each path's share is printed, not bounded.
#   redundant_netns.sh BIN_DIR [BYTES] [LOSS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1 bytes=${2:-4MiB} loss=${3:-0.05}
bash "$root/tests/netns/netns.sh" --check || exit $?
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
set +e
bash "$root/tests/netns/netns.sh" --links 2 -- \
  bash "$here/redundant_case.sh" "$bin" "$out" "$loss" "$bytes" \
  "redundant:--ifaces c1,c2 --create-paths --sch-mode 255 --wait-paths 2" \
  "ecf:SCH_POLICY=ecf --ifaces c1,c2 --create-paths --sch-mode 255"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  for c in redundant ecf; do
    echo "redundant_netns: case $c: client exit $(cat "$out/$c.rc" 2>/dev/null)"
    tail -20 "$out/$c.err" || true
    cat "$out/$c.json" || true
  done
  keep=/tmp/redundant_netns_failed.$$
  cp -r "$out" "$keep" && echo "kept in $keep"
  exit 1
fi
python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
res = json.loads(open(out + "/redundant.json").read().splitlines()[-1])
assert res["ok"], res
paths = {p["nic"]: p for p in res["paths"] if p["id"] != 0}
print("paths:", json.dumps(res["paths"]))
payload = res["bytes"]
gw = {}
for line in open(out + "/redundant.gw"):
    ev = json.loads(line)
    if ev.get("event") == "session_closed":
        gw = {p["id"]: p for p in ev["paths"]}
ups, downs, gws = [], [], []
for nic in ("c1", "c2"):
    assert nic in paths, f"no path on {nic}: {res}"
    p = paths[nic]
    up, down = p["tx_bytes"] / payload, p["rx_bytes"] / payload
    g = gw.get(p["id"])
    sent = f", the gateway sent {g['tx_bytes'] / payload:.2f} x" if g else ""
    print(f"{nic}: path {p['id']} sent {up:.2f} x the payload, got {down:.2f} x back{sent}")
for p in res["paths"]:
    ups.append(p["tx_bytes"] / payload)
    downs.append(p["rx_bytes"] / payload)
    if p["id"] in gw:
        gws.append(gw[p["id"]]["tx_bytes"] / payload)
# Path 0 carries what went before the paths were enabled.
print(f"all paths: sent {sum(ups):.2f} x, got {sum(downs):.2f} x back")
assert sum(ups) >= 1.0, f"the paths together sent less than the payload: {res['paths']}"
assert sum(downs) >= 1.0, f"the paths together brought back less than the payload: {res['paths']}"
if gw:
    assert sum(gws) >= 1.0, f"the gateway sent less than the payload: {gw}"
if not gw:
    print("the gateway's close report did not come in time (its close was lost); client side only")
# Redundant streams under ECF: its completion-time estimate asks every stream for its pending
# bytes, which for a redundant stream looks at the paths; it must not take the paths lock twice.
ecf = json.loads(open(out + "/ecf.json").read().splitlines()[-1])
assert ecf["ok"], ecf
print(f"ecf over redundant streams: ok in {ecf['seconds']:.2f} s")
lk = open(out + "/linkem.json").read().strip().splitlines()
if lk:
    print("linkem:", lk[-1])
print("redundant_netns: ok")
PY
