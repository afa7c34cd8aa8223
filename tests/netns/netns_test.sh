#!/usr/bin/env bash
# Checks the namespace harness: each client address leaves through its own link, the gateway
# answers on every link, a failing command's status comes back, and nothing is left behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness="$here/netns.sh"
bash "$harness" --check || exit $?   # 77: skipped, with the reason on stderr
prefix="cvt$$"

# The test's own datagrams per link and source, counted by nftables: an interface's packet
# counter also takes the kernel's ARP replies and IPv6 solicitations, which may fall into the
# window on a loaded machine.
count_setup() {  # netns
  ip netns exec "$1" nft -f - <<'NFT'
table inet cvtcount {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "c1" ip saddr 198.18.1.2 udp dport 9 counter
    oifname "c1" ip saddr 198.18.2.2 udp dport 9 counter
    oifname "c2" ip saddr 198.18.1.2 udp dport 9 counter
    oifname "c2" ip saddr 198.18.2.2 udp dport 9 counter
  }
}
NFT
}
udp_out() {  # netns iface saddr: the test datagrams from saddr that left on iface
  ip netns exec "$1" nft list chain inet cvtcount out |
    grep -F "oifname \"$2\" ip saddr $3 " | grep -o 'packets [0-9]*' | awk '{ print $2 }'
}
export -f count_setup udp_out

# One datagram from each client address to the far end of the OTHER link: policy routing must
# still send it over the link of its source address.
bash "$harness" --links 2 --prefix "$prefix" -- bash -euc '
  send() {  # from to
    ip netns exec "$NS_CLIENT" python3 -c "
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for _ in range(20):
    s.sendto(b\"x\" * 100, (sys.argv[2], 9))
" "$1" "$2"
  }
  count_setup "$NS_CLIENT"
  for i in 1 2; do
    other=$((3 - i))
    send "198.18.$i.2" "198.18.$other.1"
    own=$(udp_out "$NS_CLIENT" c$i "198.18.$i.2")
    cross=$(udp_out "$NS_CLIENT" c$other "198.18.$i.2")
    echo "from 198.18.$i.2: $own packets on c$i, $cross on c$other"
    [ "$own" -ge 20 ] && [ "$cross" -eq 0 ] || { echo "FAIL: traffic left on the wrong link"; exit 1; }
  done
  # The gateway answers on each link.
  for i in 1 2; do
    ip netns exec "$NS_GW" python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((\"198.18.$i.1\", 7000)); s.settimeout(5)
d, a = s.recvfrom(100); s.sendto(d, a)
" &
    ip netns exec "$NS_CLIENT" python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((\"198.18.$i.2\", 0)); s.settimeout(0.2)
for _ in range(25):  # until the echo has bound its socket
    s.sendto(b\"ping\", (\"198.18.$i.1\", 7000))
    try:
        d, a = s.recvfrom(100)
        break
    except TimeoutError:
        pass
assert d == b\"ping\" and a[0] == \"198.18.$i.1\", (d, a)
print(\"link $i echoes\")
"
    wait
  done
'

# A failing command that leaves a process in a namespace: its status is returned, the process
# is ended and the namespaces are gone. The process writes nowhere, so a harness that failed
# to end it could not hold the test's output open.
leftover=$(mktemp)
trap 'rm -f "$leftover"' EXIT
set +e
bash "$harness" --links 1 --prefix "${prefix}f" -- bash -c \
  'ip netns exec "$NS_CLIENT" sleep 30 >/dev/null 2>&1 & echo $! > "$0"; exit 3' "$leftover"
status=$?
set -e
[ "$status" -eq 3 ] || { echo "FAIL: status $status, want 3"; exit 1; }
pid=$(cat "$leftover")
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the process left in the namespace still runs"; kill "$pid"; exit 1
fi
if ip netns list | grep -q "^${prefix}"; then
  echo "FAIL: namespaces left behind"; ip netns list; exit 1
fi
echo "netns harness: ok"
