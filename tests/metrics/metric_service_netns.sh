#!/usr/bin/env bash
# The metric service on real emulated links, in network namespaces made by tests/netns/netns.sh
# (run inside it): the client with two interfaces, the probe-echo server behind both, and a
# SOCKS5 relay (socks5-direct, in the server's namespace) for Redundant.
#   1. nftables drops 3 of every 10 probes arriving over the master's link: the enable check
#      recommends Bonding (the default mode, registered, off) with the loss code.
#   2. The drops go, Redundant is switched on through the relay, then the echo server answers
#      the relay's probes 150 ms late: the disable check recommends switching Redundant off.
#   3. The delay goes: the recommendations stop.
# The time from each change to its recommendation is printed beside the configured window.
# Programs are started with `ip netns exec` itself (not a shell function), so $! is theirs.
# Usage: netns.sh --links 2 -- metric_service_netns.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1
src=$2
work=$(mktemp -d)
table="cvm35_$$"
hpid=""
epid=""
rpid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in $hpid $epid $rpid; do kill "$p" 2>/dev/null || true; done
  ip netns exec "$NS_GW" nft delete table inet "$table" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  grep -v 'level=' "$work/out" 2>/dev/null | grep -v '^OUTPUT' | tail -30 || true
  # METRIC_NETNS_KEEP=DIR keeps the run's output for a look afterwards.
  if [ -n "${METRIC_NETNS_KEEP:-}" ]; then cp "$work/out" "$work/echo" "$METRIC_NETNS_KEEP/"; fi
  exit 1
}
inc() { ip netns exec "$NS_CLIENT" "$@"; }
ing() { ip netns exec "$NS_GW" "$@"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

primary_ms=2000
quic_ms=1000
python3 - "$src/tests/metrics/config/short-windows.json" "$work/metric.json" <<'EOF2'
import json, sys
cfg = json.load(open(sys.argv[1]))
# The secondary check would compare the relay's path with the bare link every window; it is
# not what this run measures.
cfg["redundant"]["DisableAcc"]["SecondaryToleranceRate"] = 50
json.dump(cfg, open(sys.argv[2], "w"))
EOF2

echo_addr="$GW_ADDR_1:9000"
: >"$work/echo"
ip netns exec "$NS_GW" "$bin/probe-echo" -listen "$echo_addr" -duration 60s >>"$work/echo" 2>&1 3>&- &
epid=$!
ip netns exec "$NS_GW" "$bin/socks5-direct" --listen "$GW_ADDR_2:1080" --log error >"$work/relay" 2>&1 &
rpid=$!
sleep 0.3

mkfifo "$work/in"
ip netns exec "$NS_CLIENT" "$bin/metric-harness" -metric-config "$work/metric.json" -default-mode Bonding -stamp \
  <"$work/in" >"$work/out" 2>&1 &
hpid=$!
# Programs started from here on must not hold the harness's input open (3>&-).
exec 3>"$work/in"
send() { echo "$*" >&3; }
# The harness's own clock: the milliseconds of the next MARK line.
mark() {
  send "mark $1"
  for _ in $(seq 1 200); do
    grep -q " MARK $1\$" "$work/out" && break
    sleep 0.02
  done
  grep -m1 " MARK $1\$" "$work/out" | cut -d' ' -f1
}
# Waits up to $2 s for the first line matching $1 after the mark at $3 ms; prints its ms.
first_after() {
  local re=$1 limit=$2 since=$3 t
  for _ in $(seq 1 $((limit * 10))); do
    t=$(awk -v s="$since" -v re="$re" '$1 ~ /^[0-9]+$/ && $1 >= s && $0 ~ re {print $1; exit}' "$work/out")
    [ -n "$t" ] && { echo "$t"; return 0; }
    sleep 0.1
  done
  return 1
}

send "setProbeAddr $echo_addr"
send "startMetric"
send "setPhyMetric {\"IsMaster\":true,\"IfName\":\"$CLIENT_IF_1\",\"Status\":true,\"Ip\":\"$CLIENT_ADDR_1\"}"
send "setPhyMetric {\"IsMaster\":false,\"IfName\":\"$CLIENT_IF_2\",\"Status\":true,\"Ip\":\"$CLIENT_ADDR_2\"}"
sleep 1

# 1. Loss on the master's link.
ing nft add table inet "$table"
ing nft add chain inet "$table" in '{ type filter hook input priority 0; }'
ing nft add rule inet "$table" in iifname "$GW_IF_1" udp dport 9000 numgen inc mod 10 '<' 3 counter drop
t_drop=$(mark drops-on)
t_enable=$(first_after '^[0-9]+ ENABLE \\{AccMode:1 Mandatory:false Code:2 ' 10 "$t_drop") ||
  fail "no loss recommendation for Bonding within 10 s of the drops"
grep -q '\[Metric\] Notify Enable Bonding, Code:2 Reason:Loss 0\.[0-9]* over 0.1 in primary window' "$work/out" ||
  fail "no Notify Enable log line with the loss reason"
dropped=$(ing nft list chain inet "$table" in | grep -o 'packets [0-9]*' | cut -d' ' -f2)
ing nft delete table inet "$table"
t_undrop=$(mark drops-off)

# 2. Redundant through the relay, then its path delayed.
send "setAccMetric {\"Mode\":2,\"Status\":true,\"EnableSocksProxy\":true,\"SocksProxyServer\":\"$GW_ADDR_2:1080\"}"
sleep 3
relay_ip=$(awk '$1=="RECV" {split($2,a,":"); print a[1]}' "$work/echo" | sort -u |
  grep -v -x -e "$CLIENT_ADDR_1" -e "$CLIENT_ADDR_2" | head -1)
[ -n "$relay_ip" ] || fail "no probe reached the echo server through the relay"
kill "$epid"; wait "$epid" 2>/dev/null || true
ip netns exec "$NS_GW" "$bin/probe-echo" -listen "$echo_addr" -duration 60s -delay-from "$relay_ip=150ms" >>"$work/echo" 2>&1 3>&- &
epid=$!
t_delay=$(mark delay-on)
t_disable=$(first_after '^[0-9]+ DISABLE \\{AccMode:2 Mandatory:true Code:-8 ' 12 "$t_delay") ||
  fail "no disable recommendation for Redundant within 12 s of the delay"
grep -q '\[Metric\] Notify Disable Redundant, Reason: Acc RTT 1[5-9][0-9][.0-9]*ms over Master RTT .* \* 1.1 in 2s' "$work/out" ||
  fail "no Notify Disable log line with the RTT reason"

# 3. The delay goes: after one settling window, no recommendation for three windows.
kill "$epid"; wait "$epid" 2>/dev/null || true
ip netns exec "$NS_GW" "$bin/probe-echo" -listen "$echo_addr" -duration 60s >>"$work/echo" 2>&1 3>&- &
epid=$!
t_restore=$(mark delay-off)
sleep $((2 * primary_ms / 1000))
t_quiet=$(mark quiet-start)
sleep $((3 * primary_ms / 1000))
t_end=$(mark quiet-end)
late=$(awk -v s="$t_quiet" -v e="$t_end" '$1 ~ /^[0-9]+$/ && $1 >= s && $1 <= e && ($2=="ENABLE" || $2=="DISABLE")' "$work/out")
[ -z "$late" ] || fail "recommendations after the links recovered: $late"
last=$(awk -v s="$t_restore" '$1 ~ /^[0-9]+$/ && $1 >= s && ($2=="ENABLE" || $2=="DISABLE") {t=$1} END {print t}' "$work/out")
exec 3>&-
t_w0=$(now_ms)
wait "$hpid" || true
t_exit=$(($(now_ms) - t_w0))
hpid=""
if [ -n "${METRIC_NETNS_KEEP:-}" ]; then cp "$work/out" "$work/echo" "$METRIC_NETNS_KEEP/"; fi

echo "drops (3 of 10, $dropped dropped) -> Notify Enable Bonding Code:2 after $((t_enable - t_drop)) ms (primary window ${primary_ms} ms, quic window ${quic_ms} ms)"
echo "relay path +150 ms (relay $relay_ip) -> Notify Disable Redundant Code:-8 after $((t_disable - t_delay)) ms (primary window ${primary_ms} ms)"
if [ -n "$last" ]; then
  echo "recovered -> last recommendation $((last - t_restore)) ms after the change, none in the $((3 * primary_ms)) ms from $((t_quiet - t_restore)) ms"
else
  echo "recovered -> no recommendation after the change ($((t_end - t_restore)) ms watched)"
fi
echo "end of input -> the harness stopped the service and exited in $t_exit ms"
