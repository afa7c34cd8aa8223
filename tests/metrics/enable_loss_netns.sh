#!/usr/bin/env bash
# The enable check on a lossy link, in network namespaces made by tests/netns/netns.sh (run
# inside it): nftables drops 3 of every 10 probes arriving over link 1; link 2 is clean. The
# probe client of link 1 must recommend Bonding with the loss code within its first primary
# windows; link 2's must not; no probe may leave for an address outside 198.18.0.0/15.
# Usage: netns.sh --links 2 -- enable_loss_netns.sh BIN_DIR
set -euo pipefail
bin=$1
fail() { echo "FAIL: $*"; exit 1; }
inc() { ip netns exec "$NS_CLIENT" "$@"; }
ing() { ip netns exec "$NS_GW" "$@"; }

ing nft add table inet cvloss
ing nft add chain inet cvloss in '{ type filter hook input priority 0; }'
ing nft add rule inet cvloss in iifname "$GW_IF_1" udp dport 9000 numgen inc mod 10 '<' 3 counter drop
inc nft add table inet cvout
inc nft add chain inet cvout out '{ type filter hook output priority 0; }'
inc nft add rule inet cvout out ip daddr != 198.18.0.0/15 udp dport 9000 counter drop

ing "$bin/probe-echo" -listen "$GW_ADDR_1:9000" -listen "$GW_ADDR_2:9000" -duration 12s >/dev/null 2>&1 &
sleep 0.3
run() {  # link
  local c=CLIENT_ADDR_$1 g=GW_ADDR_$1
  inc "$bin/probe-client" -name "m$1" -bind "${!c}:0" -probe "${!g}:9000" -fast 50ms \
    -normal 100ms -select 500ms -detect-timeout 400ms -enable-check -quic 1s -primary 3s \
    -duration 7s 2>/dev/null | grep -v 'level=' || true
}
tmp2=$(mktemp)
trap 'rm -f "$tmp2"' EXIT
run 2 >"$tmp2" &
out1=$(run 1)
wait
out2=$(cat "$tmp2")
grep -E 'ENABLE Bonding code=2 reason="Loss 0\.[1-9]' <<<"$out1" >/dev/null ||
  fail "no loss recommendation on link 1: $out1"
first=$(grep -m1 'ENABLE Bonding code=2' <<<"$out1" | cut -d' ' -f1)
[ "$first" -le 6500 ] || fail "the first recommendation came at ${first} ms"
grep -q 'ENABLE' <<<"$out2" && fail "a recommendation on the clean link: $out2"
dropped=$(ing nft list chain inet cvloss in | grep -o 'packets [0-9]*' | cut -d' ' -f2)
stray=$(inc nft list chain inet cvout out | grep -o 'packets [0-9]*' | cut -d' ' -f2)
[ "$stray" = "0" ] || fail "$stray probes left for outside addresses"
echo "link 1: $(grep -m1 'ENABLE' <<<"$out1"); $dropped probes dropped; none left the namespaces"
