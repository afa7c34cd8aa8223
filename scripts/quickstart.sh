#!/usr/bin/env bash
# Starts the test gateway and the client on loopback and prints the transfer's figures:
# 4 streams of 16 MiB echoed back, every byte checked by SHA-256. Build first:
#   cmake --preset default && cmake --build --preset default -j3 --target mpq-gateway mpq-client
# Usage: scripts/quickstart.sh [BUILD_DIR] [extra mpq-client options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
shift || true
bin=$build/bin
for t in mpq-gateway mpq-client; do
  [ -x "$bin/$t" ] || { echo "quickstart: $bin/$t is missing; build it first" >&2; exit 2; }
done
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
echo "gateway listening on $addr"
if ! "$bin/mpq-client" --quiet --gw "$addr" --server-name gw.test --ca "$work/pki/ca.pem" \
  --streams 4 --bytes 16MiB "$@" 2> "$work/client.err"; then
  tail -5 "$work/client.err" >&2
  exit 1
fi
