#!/usr/bin/env bash
# The handshake race in the namespaces of tests/netns/netns.sh (two links): candidates that
# cannot carry a dial fail with their causes, one good interface among them wins, and of two
# good interfaces one session is kept and the other is closed as extra.
#   netns.sh --links 2 -- handshake_race_netns.sh BIN PKI
set -euo pipefail
BIN="$1"; PKI="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$PKI/leaf_ec.pem" "$PKI/int.pem" >"$work/chain.pem"
inc() { ip netns exec "$NS_CLIENT" "$@"; }
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

# A link that is down and one that is up without IPv4, both inside the client namespace.
inc ip link add rdown0 type veth peer name rdown0p
inc ip addr add 198.19.7.2/24 dev rdown0
inc ip link add rnoaddr0 type veth peer name rnoaddr0p
inc ip link set rnoaddr0p up
inc ip link set rnoaddr0 up

ip netns exec "$NS_GW" "$BIN/mpq-gateway" --listen "$GW_ADDR_1:4433" --cert "$work/chain.pem" \
  --key "$PKI/leaf_ec.key" >"$work/gw.json" 2>"$work/gw.log" &
for _ in $(seq 50); do grep -q listening "$work/gw.json" 2>/dev/null && break; sleep 0.1; done

client() {  # name, then mpq-client arguments
  local name="$1"; shift
  set +e
  inc timeout 60 "$BIN/mpq-client" --gw "$GW_ADDR_1:4433" --server-name gw.test --ca "$PKI/ca.pem" \
    --handshake-timeout 3s --bytes 64KiB "$@" >"$work/$name.json" 2>"$work/$name.log"
  echo $? >"$work/$name.rc"
  set -e
}

client bad --mp-handshake --ifaces lo,rdown0,rnoaddr0
msg=$(grep '^mpq-client: ' "$work/bad.log" | sed 's/^mpq-client: //')
check "three bad candidates fail with every cause" \
  "[ \"\$(cat $work/bad.rc)\" = 1 ] && echo \"\$msg\" | grep -Eq '^multipathDial error: HandshakeTimeout( (lo iface is lookback|rdown0 iface is link down|rnoaddr0 iface no addrs)){3}\$' && [ \$(echo \"\$msg\" | grep -o 'rdown0\\|rnoaddr0\\|lo ' | sort -u | wc -l) = 3 ]"
[ "$fail" = 0 ] || cat "$work/bad.log"

client one --mp-handshake --ifaces lo,rdown0,rnoaddr0,"$CLIENT_IF_1"
check "one good candidate among them wins" \
  "grep -q '\"ok\":true' $work/one.json && grep -q \"success with interface $CLIENT_IF_1\" $work/one.log"

client two --mp-handshake --ifaces "$CLIENT_IF_1,$CLIENT_IF_2" --hold 2s
check "of two good candidates one is kept and the other closed as extra" \
  "grep -q '\"ok\":true' $work/two.json && [ \$(grep -c 'success with interface' $work/two.log) = 2 ] && grep -q 'closes extra' $work/two.log"
[ "$fail" = 0 ] || tail -30 "$work/two.log"
exit $fail
