#!/usr/bin/env bash
# Prints session figures on loopback (a benchmark, not a test): one encrypted path with one
# stream and with 8 streams echoed by the test gateway (goodput, client CPU seconds per GB
# moved in both directions), and a raw UDP blast of 1350-byte datagrams through the same
# socket code for comparison.
# Usage: scripts/bench_session.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
work=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tests/crypto/make_pki.sh" "$work/pki" >/dev/null
cat "$work/pki/leaf_ec.pem" "$work/pki/int.pem" > "$work/chain.pem"
"$bin/mpq-gateway" --quiet --listen 127.0.0.1:0 --cert "$work/chain.pem" --key "$work/pki/leaf_ec.key" \
  > "$work/gw.out" 2> "$work/gw.err" &
gw_pid=$!
for _ in $(seq 50); do [ -s "$work/gw.out" ] && break; sleep 0.1; done
addr=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["addrs"][0])' "$work/gw.out")
client() { "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test --ca "$work/pki/ca.pem" "$@" 2>/dev/null; }
echo "1 stream x 256MiB:  $(client --streams 1 --bytes 256MiB)"
echo "8 streams x 32MiB:  $(client --streams 8 --bytes 32MiB)"
echo "raw UDP 1350 B, 3s: $("$bin/mpq-client" --udp-blast 3s 2>/dev/null)"
