#!/usr/bin/env bash
# Multipath goodput on emulated links, side by side with single-path TCP and Linux MPTCP on the
# same links, in one run. Prints figures only (no pass/fail on speed); not part of CI.
#
#   sudo scripts/bench_multipath.sh [BIN_DIR]     (default build/default/bin)
#   BYTES=64MiB  payload per transfer of ours    SECS=10  length of each iperf3 run
#   CASES="2x20 50+10 linkem"                    which cases to run
#
# Cases: 2 x 20 Mbit/s and 50 + 10 Mbit/s shaped by tbf on each veth (both directions, no
# added delay); 50 Mbit/s with 10 ms and 10 Mbit/s with 40 ms one-way delay through linkem
# (ours only: the kernel's TCP does not pass a user-space UDP relay).
# Ours: the gateway sends BYTES to the client (download) under the default bonding policy,
# ECF and BLEST, then the default policy once more as an echo (BYTES each way). TCP and MPTCP
# run iperf3 in the same direction (-R: the gateway namespace sends).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
export BYTES=${BYTES:-64MiB} SECS=${SECS:-10} bin root
cases=${CASES:-"2x20 50+10 linkem"}

bash "$root/tests/netns/netns.sh" --check || { echo "bench_multipath: cannot build namespaces here"; exit 0; }
for t in mpq-client mpq-gateway linkem; do
  [ -x "$bin/$t" ] || { echo "bench_multipath: $bin/$t is missing: build the default preset"; exit 2; }
done

# Runs inside the harness; $1 names the case, $2 is "tbf" or "linkem".
inner() {
  local name=$1 kind=$2 w
  w=$(mktemp -d)
  trap 'rm -rf "$w"' RETURN
  bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
  cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
  local gw="$GW_ADDR_1:4433"
  if [ "$kind" = linkem ]; then
    # Each link gets its own emulator; what arrives on link 2 for the gateway's address is
    # turned to link 2's emulator, so the client still speaks to one gateway address.
    gw="$GW_ADDR_1:4434"
    ip netns exec "$NS_GW" "$bin/linkem" --listen "$GW_ADDR_1:4434" --target 127.0.0.1:4433 \
      --rate-mbps 50 --delay-ms 10 --queue-pkts 450 > "$w/linkem1.json" 2>&1 &
    ip netns exec "$NS_GW" "$bin/linkem" --listen "$GW_ADDR_2:4435" --target 127.0.0.1:4433 \
      --rate-mbps 10 --delay-ms 40 --queue-pkts 90 > "$w/linkem2.json" 2>&1 &
    ip netns exec "$NS_GW" nft -f - <<EOF || { echo "  $name: nft failed, case skipped"; return; }
table ip bench {
  chain pre {
    type nat hook prerouting priority -100;
    iifname "g2" ip daddr $GW_ADDR_1 udp dport 4434 dnat to $GW_ADDR_2:4435
  }
}
EOF
  fi
  local listen="$GW_ADDR_1:4433"
  [ "$kind" = linkem ] && listen=127.0.0.1:4433
  ours() {  # label mode-of-gateway client-args...
    local label=$1 gwmode=$2
    shift 2
    ip netns exec "$NS_GW" "$bin/mpq-gateway" --quiet --mode "$gwmode" --listen "$listen" \
      --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
    local g=$!
    for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
    timeout 300 ip netns exec "$NS_CLIENT" "$bin/mpq-client" --quiet --gw "$gw" \
      --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths \
      --bytes "$BYTES" "$@" > "$w/client.json" 2> /dev/null
    kill -INT "$g" 2>/dev/null
    wait "$g" 2>/dev/null
    python3 - "$w/client.json" "$label" <<'PY'
import json, sys
label = sys.argv[2]
try:
    r = json.loads(open(sys.argv[1]).read().splitlines()[-1])
except Exception:
    print(f"  ours {label:<34} no result (time-out or crash)")
    sys.exit()
per = ", ".join(f"path {p['id']} {p['rx_bytes'] + p['tx_bytes']:,} B srtt {p['srtt_ms']:.0f} ms"
                for p in r["paths"])
state = "ok" if r["ok"] else "FAILED " + (r.get("close_error") or "hash mismatch")
print(f"  ours {label:<34} {r['goodput_mbps']:6.1f} Mbit/s  {state}  ({per})")
PY
  }
  echo "case $name:"
  ours "LowerRTTFirst (0), download" source --mode source
  ours "ECF (3), download" source --mode source --sch-mode 3
  ours "BLEST (5), download" source --mode source --sch-mode 5
  ours "LowerRTTFirst (0), echo each way" echo
  [ "$kind" = linkem ] && return

  ip netns exec "$NS_GW" iperf3 -s -D -I "$w/iperf.pid" >/dev/null 2>&1
  sleep 0.5
  local i sum=0
  for i in 1 2; do
    local a=GW_ADDR_$i b=CLIENT_ADDR_$i
    ip netns exec "$NS_CLIENT" iperf3 -c "${!a}" -B "${!b}" -R -t "$SECS" -J > "$w/tcp$i.json" 2>&1
    python3 - "$w/tcp$i.json" "$i" <<'PY'
import json, sys
try:
    bps = json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]
    print(f"  TCP on link {sys.argv[2]} alone {'':<25} {bps / 1e6:6.1f} Mbit/s")
except Exception as e:
    print(f"  TCP on link {sys.argv[2]}: no result ({e})")
PY
  done
  kill "$(cat "$w/iperf.pid")" 2>/dev/null
  sleep 0.3

  # Linux MPTCP: the client adds a subflow from link 2's address; both ends allow two.
  local why=""
  command -v mptcpize >/dev/null || why="mptcpize is not installed"
  [ -z "$why" ] && [ "$(ip netns exec "$NS_CLIENT" sysctl -n net.mptcp.enabled 2>/dev/null)" != 1 ] &&
    why="net.mptcp.enabled is not 1 in the namespace"
  if [ -z "$why" ]; then
    for ns in "$NS_CLIENT" "$NS_GW"; do
      ip netns exec "$ns" ip mptcp limits set subflows 2 add_addr_accepted 2 || why="ip mptcp limits failed"
    done
    ip netns exec "$NS_CLIENT" ip mptcp endpoint add "$CLIENT_ADDR_2" dev c2 subflow ||
      why="ip mptcp endpoint failed"
  fi
  if [ -n "$why" ]; then
    echo "  MPTCP: not run: $why"
    return
  fi
  ip netns exec "$NS_GW" mptcpize run iperf3 -s -D -I "$w/mptcp.pid" >/dev/null 2>&1
  sleep 0.5
  ip netns exec "$NS_CLIENT" mptcpize run iperf3 -c "$GW_ADDR_1" -R -t "$SECS" -J \
    > "$w/mptcp.json" 2>&1 &
  local m=$! subflows=0
  sleep $((SECS / 2))
  subflows=$(ip netns exec "$NS_CLIENT" ss -tnH state established "( dport = :5201 )" | wc -l)
  wait "$m"
  kill "$(cat "$w/mptcp.pid")" 2>/dev/null
  python3 - "$w/mptcp.json" "$subflows" <<'PY'
import json, sys
try:
    bps = json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]
    print(f"  MPTCP (mptcpize iperf3; {sys.argv[2]} subflows incl. control) {bps / 1e6:6.1f} Mbit/s")
except Exception as e:
    print(f"  MPTCP: no result ({e})")
PY
}
export -f inner

for c in $cases; do
  case "$c" in
    2x20) bash "$root/tests/netns/netns.sh" --links 2 --rate 1:20mbit:20mbit --rate 2:20mbit:20mbit \
            -- bash -c 'inner "2 x 20 Mbit/s (tbf, sum 40)" tbf' ;;
    50+10) bash "$root/tests/netns/netns.sh" --links 2 --rate 1:50mbit:50mbit --rate 2:10mbit:10mbit \
            -- bash -c 'inner "50 + 10 Mbit/s (tbf, sum 60)" tbf' ;;
    linkem) bash "$root/tests/netns/netns.sh" --links 2 \
            -- bash -c 'inner "50 Mbit/s 10 ms + 10 Mbit/s 40 ms one way (linkem, sum 60)" linkem' ;;
    *) echo "bench_multipath: unknown case $c" ;;
  esac
done
