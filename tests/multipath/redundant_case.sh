#!/usr/bin/env bash
# Runs inside tests/netns/netns.sh (NS_CLIENT, NS_GW, GW_ADDR_1 set): an echo gateway behind
# one linkem relay with random loss in both directions, then one mpq-client run per case; each
# case's JSON line goes to OUT/<name>.json and its stderr to OUT/<name>.err.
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
rc=0
for spec in "$@"; do
  name=${spec%%:*}
  read -r -a args <<<"${spec#*:}"
  envs=()
  while ((${#args[@]})) && [[ ${args[0]} == [A-Z]*=* ]]; do envs+=("${args[0]}"); args=("${args[@]:1}"); done
  set +e
  timeout 150 ip netns exec "$NS_CLIENT" env "${envs[@]}" "$bin/mpq-client" --quiet --gw "$GW_ADDR_1:5001" \
    --server-name gw.test --ca "$w/pki/ca.pem" --bytes "$bytes" "${args[@]}" \
    > "$out/$name.json" 2> "$out/$name.err"
  r=$?
  set -e
  echo "$r" > "$out/$name.rc"
  [ $r -eq 0 ] || rc=1
done
exit $rc
