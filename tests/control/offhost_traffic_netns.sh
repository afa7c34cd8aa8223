#!/usr/bin/env bash
# The demo sends nothing off the machine: it runs scripts/demo.sh with every packet of its
# network namespaces recorded (tcpdump -i any in each), then counts the packets per address
# class and fails when one has an address outside 127.0.0.0/8 and the test namespaces'
# 198.18.0.0/15 (IPv6 loopback and link-local pass). Needs root; exits 77 (skipped) otherwise.
#   offhost_traffic_netns.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
. "$here/../oracle_require.sh"
bash "$here/../netns/netns.sh" --check || exit 77
require_program offhost_traffic_netns tcpdump
require_program offhost_traffic_netns curl

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
DEMO_CAPTURE_DIR="$work/pcap" DEMO_LOG_DIR="$work/log" DEMO_MIB=8 \
  timeout 150 bash "$here/../../scripts/demo.sh" "$(dirname "$bin")" > "$work/demo.out" 2>&1 || status=$?
cat "$work/demo.out"
if ((status != 0)); then
  echo "offhost_traffic_netns: FAILED: the demo ended with status $status"
  exit 1
fi
# The path figures come from the control API over the client's loopback: that traffic counts too.
grep -q '^path c1: ' "$work/demo.out" || { echo "offhost_traffic_netns: FAILED: no path figures"; exit 1; }
n=0
for f in "$work"/pcap/*.pcap; do
  [ -s "$f" ] || continue
  n=$((n + 1))
  tcpdump -nn -r "$f" 2>/dev/null | sed "s|^|$(basename "$f" .pcap) |"
done > "$work/packets.txt"
((n > 0)) || { echo "offhost_traffic_netns: FAILED: no capture was recorded"; exit 1; }

python3 "$here/address_classes.py" "$work/packets.txt"
