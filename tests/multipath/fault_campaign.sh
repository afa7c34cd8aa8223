#!/usr/bin/env bash
# The fault campaign over two shaped links in namespaces (see fault_campaign.py for what it
# injects and prints). Extra arguments go to fault_campaign.py; RATE shapes each link and
# direction (20mbit).
#   fault_campaign.sh BIN_DIR [--faults N] [--seed S] [--bytes SIZE] [--repeat R]
#                     [--policies 0,6,255] [--assert]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
shift
bash "$root/tests/netns/netns.sh" --check || exit $?
command -v nft >/dev/null || { echo "fault_campaign: skipped: needs nft (nftables)" >&2; exit 77; }
rate=${RATE:-20mbit}
w=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] && cp -r "$w" "$KEEP"; rm -rf "$w"' EXIT
bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
cp "$w/pki/leaf_ec.key" "$w/leaf_ec.key"
bash "$root/tests/netns/netns.sh" --links 2 --rate "1:$rate:$rate" --rate "2:$rate:$rate" -- \
  python3 "$here/fault_campaign.py" "$bin" "$w" --pki "$w" "$@"
