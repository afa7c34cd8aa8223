#!/usr/bin/env bash
# The metric service through its harness (command-socket lines on standard input) against the
# probe-echo server on loopback: probe-address warnings, the master interface and the best
# address in the dumps, a refused Global mode, one loop for two quick starts, no event taken
# while stopped, a restart that serves again, and the mode socket's system rule with its real
# port and the Global action of the default mode.
# Usage: metric_harness.sh BIN_DIR SOURCE_DIR. Bounded; probe-echo ends by itself.
set -euo pipefail
bin=$1
src=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${METRIC_KEEP:-}" ] && cp -r "$work" "$METRIC_KEEP" ; rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
has() { grep -qF -- "$1" "$out" || fail "missing \"$1\" in: $(grep -v 'level=' "$out")"; }

"$bin/probe-echo" -listen 127.0.0.1:0 -duration 30s >"$work/echo" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^LISTEN' "$work/echo" && break; sleep 0.05; done
echo_addr=$(grep -m1 '^LISTEN' "$work/echo" | cut -d' ' -f2)
[ -n "$echo_addr" ] || fail "probe-echo did not start"

lo='{"IsMaster":true,"IfName":"lo","Status":true,"Ip":"127.0.0.1"}'
out=$work/run1
timeout 60 "$bin/metric-harness" -metric-config "$src/tests/metrics/config/short-windows.json" \
  -default-mode Bonding >"$out" 2>&1 <<EOF2
setProbeAddr $echo_addr;;1.2.3.4;x:1;1.2.3.4:70000
startMetric
startMetric
setPhyMetric $lo
setAccMetric {"Mode":0,"Status":true}
setAccMetric {"Mode":1,"Status":true}
sleep 1.5
dumpChecker
dumpMetric
classify Bonding
dumpRules
stopMetric
setPhyMetric $lo
sleep 0.5
dumpChecker
startMetric
sleep 0.5
dumpChecker
EOF2
# Probe addresses: only the valid one, with a warning for each other non-empty text.
has "[Metric] AddProbeAddr 1.2.3.4 format invalid"
has "[Metric] AddProbeAddr x:1 ip invalid"
has "[Metric] AddProbeAddr 1.2.3.4:70000 port invalid"
[ "$(grep -c 'AddProbeAddr' "$out")" = 3 ] || fail "an empty probe address was warned about"
has "ProbeAddrs: [$echo_addr]"
has "MasterIf: lo, SlaveIf: []"
has "BestProbeAddr: $echo_addr"
grep -q '^Summary: {Tx:[1-9][0-9]* Rx:[1-9]' "$out" || fail "no probe summary in dumpMetric"
# Mode 0 is refused with status -1.
has "invalid: invalid mode Global"
grep -q '^STATUS -1 receive acc event:{Mode:0 .*err:invalid mode Global' "$out" ||
  fail "no status -1 for mode 0"
# Two quick starts run one loop.
[ "$(grep -c 'Start Service' "$out")" = 2 ] || fail "not one loop per start: $(grep 'Start Service' "$out")"
[ "$(grep -c 'Service is running already!' "$out")" = 1 ] || fail "the second start was not refused"
# Nothing is taken between the stop and the next start.
stopped=$(grep -n '^stopped$' "$out" | cut -d: -f1)
restart=$(grep -n 'Start Service' "$out" | tail -1 | cut -d: -f1)
taken=$(sed -n "${stopped},${restart}p" "$out" | grep -c 'Received phy event' || true)
[ "$taken" = 0 ] || fail "$taken events taken while stopped"
grep -q 'Serving: false' "$out" || fail "no Serving: false while stopped"
after=$(sed -n "${restart},\$p" "$out")
grep -q 'Received phy event' <<<"$after" || fail "the restart did not take the queued event"
grep -q 'Add Conn 127.0.0.1:[0-9]* lo to connMgr' <<<"$after" || fail "no new probe socket after the restart"
grep -q 'Serving: true' <<<"$after" || fail "the restart does not serve"
# The default mode's socket: its system rule names its real port, with the Global action.
port=$(grep -m1 '^classify Bonding' "$out" | sed -E 's/.*srcport=([0-9]+).*/\1/')
[ -n "$port" ] || fail "no Bonding probe socket: $(grep classify "$out")"
grep -q "^classify Bonding srcport=$port dst=$echo_addr probe=true rule=Global" "$out" ||
  fail "Bonding probes are not classified as probes: $(grep classify "$out")"
awk -v p="$port" '$1==1 && $4==p && $7=="UDP" && $8=="Global"' "$out" | grep -q . ||
  fail "no system rule for port $port: $(grep -v 'level=' "$out")"
echo "ok: harness cases pass (echo $echo_addr, Bonding socket port $port)"
