#!/usr/bin/env bash
# Prints the redundant mode's figures on two lossy links, side by side with one path alone on
# the same links: completion time of the echoed payload, goodput, packets the shapers
# dropped, and what each path sent as a share of the payload. One path alone is path 0 (the
# dial socket) and, separately, one extra path over c1. The redundant case waits for both
# paths before it opens its stream, so the gateway's echo stream is redundant too; "down" is
# what each path brought back (client side) and what the gateway sent on it. Root only
# (network namespaces); exits 77 elsewhere.
#   [RUNS=N] [CASES="single-path redundant ..."] redundant_bench.sh BIN_DIR [BYTES] [LOSS] [RATE]
#   defaults: 16MiB, 0.05 (random loss each way, linkem), - (no tbf; e.g. 20mbit shapes each
#   link and direction), 1 run, every case
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1 bytes=${2:-16MiB} loss=${3:-0.05} rate=${4:--}
bash "$root/tests/netns/netns.sh" --check || exit $?
trap 'rm -rf "${out:-}"' EXIT
runs=${RUNS:-1}
cases=${CASES:-single-path one-extra-path redundant bonding}
declare -A args=(
  [single-path]=""
  [one-extra-path]="--ifaces c1 --create-paths"
  [redundant]="--ifaces c1,c2 --create-paths --sch-mode 255 --wait-paths 2"
  [bonding]="--ifaces c1,c2 --create-paths"
)
items=()
for c in $cases; do items+=("$c:${args[$c]}"); done
# A case that stalls ends after this long and prints no result.
export CASE_TIMEOUT=${CASE_TIMEOUT:-90}
for run in $(seq "$runs"); do
out=$(mktemp -d)
set +e
bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$rate:$rate" --rate "2:$rate:$rate" -- \
  bash "$here/redundant_case.sh" "$bin" "$out" "$loss" "$bytes" "${items[@]}"
set -e
python3 - "$out" "$bytes" "$loss" "$rate" "$run" $cases <<'PY'
import json, os, sys
out, size, loss, rate, run = sys.argv[1:6]
shaped = "unshaped" if rate == "-" else f"tbf {rate} each"
print(f"redundant_bench: {size} echoed, 2 links ({shaped}), {float(loss)*100:g} % random loss each way, run {run}")
print(f"{'case':<15} {'ok':<5} {'seconds':>8} {'goodput Mbit/s':>15} {'tbf drops up/down':>18}  per-path up (client sent) / down (client got, gateway sent), x payload")
# One path alone is measured twice (path 0, the dial socket; one extra path over c1): the two
# multipath cases are set against each that completed.
alone = {}
for case in sys.argv[6:]:
    try:
        res = json.loads(open(f"{out}/{case}.json").read().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        rc = open(f"{out}/{case}.rc").read().strip() if os.path.exists(f"{out}/{case}.rc") else "?"
        print(f"{case:<15} {'no':<5} (client exit {rc}, no result)")
        continue
    payload = res.get("bytes", 0) or 1
    gw = {}
    try:
        for line in open(f"{out}/{case}.gw"):
            ev = json.loads(line)
            if ev.get("event") == "session_closed":
                gw = {p["id"]: p for p in ev.get("paths", [])}
    except (OSError, ValueError):
        pass
    def share(p):
        g = gw.get(p["id"])
        down = f"{p['rx_bytes'] / payload:.2f},{g['tx_bytes'] / payload:.2f}" if g else f"{p['rx_bytes'] / payload:.2f},?"
        return f"{p['nic'] or 'dial'}#{p['id']}:{p['tx_bytes'] / payload:.2f}/{down}"
    shares = " ".join(share(p) for p in sorted(res.get("paths", []), key=lambda p: p["id"]))
    secs = res.get("seconds", 0)
    try:
        sh = json.loads(open(f"{out}/{case}.shaper").read())
        drops = f"{sh['up']}/{sh['down']}"
    except (OSError, ValueError, KeyError):
        drops = "?"
    if case in ("single-path", "one-extra-path") and res.get("ok") and secs > 0:
        alone[case] = secs
    ratio = ""
    if case in ("redundant", "bonding") and alone:
        names = {"single-path": "path 0 alone", "one-extra-path": "one extra path alone"}
        ratio = "  (" + ", ".join(f"{secs / b:.2f} x {names[c]}" for c, b in alone.items()) + ")"
    print(f"{case:<15} {str(res.get('ok')).lower():<5} {secs:>8.2f} {res.get('goodput_mbps', 0):>15.2f} {drops:>18}  {shares}{ratio}")
PY
rm -rf "$out"
done
