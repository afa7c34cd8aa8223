#!/usr/bin/env bash
# Runs inside tests/netns/netns.sh (NS_CLIENT, NS_GW, GW_ADDR_1 set): an echo gateway behind
# one linkem relay with random loss in both directions, then one mpq-client run per case; each
# case's JSON line goes to OUT/<name>.json and its stderr to OUT/<name>.err, and the gateway's
# lines for that session (its per-path bytes on close) to OUT/<name>.gw.
#   redundant_case.sh BIN OUT LOSS BYTES NAME:CLIENT_ARGS...
# CLIENT_ARGS are split on blanks (e.g. "redundant:--ifaces c1,c2 --create-paths --sch-mode 255");
# leading VAR=VALUE items go into the client's environment.
set -euo pipefail
bin=$1 out=$2 loss=$3 bytes=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$out"
w=$(mktemp -d)
pids=()
finish() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$w"
}
trap finish EXIT
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
ip netns exec "$NS_GW" "$bin/mpq-gateway" --quiet --listen 127.0.0.1:4433 \
  --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$out/gw.out" 2> "$out/gw.err" &
pids+=($!)
# The relay answers from the address the client dialled, so replies reach each path's socket
# over the link it came in on; tbf on the veths gives each link its rate.
ip netns exec "$NS_GW" "$bin/linkem" --listen "$GW_ADDR_1:5001" --target 127.0.0.1:4433 \
  --loss "$loss" --seed 10 > "$out/linkem.json" 2> "$out/linkem.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$out/gw.out" ] && break; sleep 0.1; done
sleep 0.3
# Packets the tbf shapers dropped so far: client side (uplink), gateway side (downlink).
shaper_drops() {
  local ns=$1 dev=$2
  ip netns exec "$ns" tc -s qdisc show dev "$dev" 2>/dev/null |
    sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' | head -1
}
drops() {
  local up=0 down=0 i d
  for i in 1 2; do
    d=$(shaper_drops "$NS_CLIENT" "c$i"); up=$((up + ${d:-0}))
    d=$(shaper_drops "$NS_GW" "g$i"); down=$((down + ${d:-0}))
  done
  echo "$up $down"
}
rc=0
for item in "$@"; do
  name=${item%%:*}
  read -r -a args <<<"${item#*:}"
  envs=()
  while ((${#args[@]})) && [[ ${args[0]} == [A-Z]*=* ]]; do envs+=("${args[0]}"); args=("${args[@]:1}"); done
  read -r up0 down0 < <(drops)
  gw0=$(wc -l < "$out/gw.out")
  set +e
  timeout "${CASE_TIMEOUT:-150}" ip netns exec "$NS_CLIENT" env "${envs[@]}" "$bin/mpq-client" --quiet --gw "$GW_ADDR_1:5001" \
    --server-name gw.test --ca "$w/pki/ca.pem" --bytes "$bytes" "${args[@]}" \
    > "$out/$name.json" 2> "$out/$name.err"
  r=$?
  set -e
  echo "$r" > "$out/$name.rc"
  read -r up1 down1 < <(drops)
  echo "{\"up\":$((up1 - up0)),\"down\":$((down1 - down0))}" > "$out/$name.shaper"
  # The gateway reports the session when the client's close reaches it (or at its idle
  # time-out when the close was lost): wait a bounded while, then go on without it.
  for _ in $(seq "${GW_WAIT_TENTHS:-100}"); do
    tail -n +"$((gw0 + 1))" "$out/gw.out" | grep -q '"session_closed"' && break
    sleep 0.1
  done
  tail -n +"$((gw0 + 1))" "$out/gw.out" > "$out/$name.gw"
  [ $r -eq 0 ] || rc=1
done
exit $rc
