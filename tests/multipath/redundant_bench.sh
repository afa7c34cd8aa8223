#!/usr/bin/env bash
# Prints the redundant mode's figures on two lossy links, side by side with one path alone on
# the same links: completion time of the echoed payload, goodput, packets the shapers
# dropped, and what each path sent as a share of the payload. One path alone is path 0 (the
# dial socket) and, separately, one extra path over c1. Root only (network namespaces);
# exits 77 elsewhere.
#   redundant_bench.sh BIN_DIR [BYTES] [LOSS] [RATE]
#   defaults: 16MiB, 0.05 (random loss each way, linkem), - (no tbf; e.g. 20mbit shapes each
#   link and direction)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1 bytes=${2:-16MiB} loss=${3:-0.05} rate=${4:--}
bash "$root/tests/netns/netns.sh" --check || exit $?
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
set +e
# A case that stalls ends after this long and prints no result.
export CASE_TIMEOUT=${CASE_TIMEOUT:-90}
bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$rate:$rate" --rate "2:$rate:$rate" -- \
  bash "$here/redundant_case.sh" "$bin" "$out" "$loss" "$bytes" \
  "single-path:" \
  "one-extra-path:--ifaces c1 --create-paths" \
  "redundant:--ifaces c1,c2 --create-paths --sch-mode 255" \
  "bonding:--ifaces c1,c2 --create-paths"
set -e
python3 - "$out" "$bytes" "$loss" "$rate" <<'PY'
import json, os, sys
out, size, loss, rate = sys.argv[1:]
shaped = "unshaped" if rate == "-" else f"tbf {rate} each"
print(f"redundant_bench: {size} echoed, 2 links ({shaped}), {float(loss)*100:g} % random loss each way")
print(f"{'case':<15} {'ok':<5} {'seconds':>8} {'goodput Mbit/s':>15} {'tbf drops up/down':>18}  per-path sent / payload")
base = None
for case in ("single-path", "one-extra-path", "redundant", "bonding"):
    try:
        res = json.loads(open(f"{out}/{case}.json").read().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        rc = open(f"{out}/{case}.rc").read().strip() if os.path.exists(f"{out}/{case}.rc") else "?"
        print(f"{case:<15} {'no':<5} (client exit {rc}, no result)")
        continue
    payload = res.get("bytes", 0) or 1
    shares = " ".join(f"{p['nic'] or 'dial'}#{p['id']}:{p['tx_bytes'] / payload:.2f}"
                      for p in sorted(res.get("paths", []), key=lambda p: p["id"]))
    secs = res.get("seconds", 0)
    try:
        sh = json.loads(open(f"{out}/{case}.shaper").read())
        drops = f"{sh['up']}/{sh['down']}"
    except (OSError, ValueError, KeyError):
        drops = "?"
    if case in ("single-path", "one-extra-path") and res.get("ok") and base is None:
        base = secs
    ratio = f"  ({secs / base:.2f} x one path alone)" if base and case in ("redundant", "bonding") else ""
    print(f"{case:<15} {str(res.get('ok')).lower():<5} {secs:>8.2f} {res.get('goodput_mbps', 0):>15.2f} {drops:>18}  {shares}{ratio}")
PY
