#!/usr/bin/env bash
# The system's main job on loopback: an application (curl) fetches a file from a local web server
# through the client's SOCKS5 listener. The client core authenticates to the test gateway on its
# control channel, carries the connection over a multipath session in Bonding mode, and the
# gateway relays it to the server; the name "localhost" is resolved by the gateway. Every byte
# is checked by SHA-256. Build first:
#   cmake --preset default && cmake --build --preset default
# Usage: scripts/quickstart.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
size_mib=${2:-64}
bin=$build/bin
for t in core-harness; do
  [ -x "$bin/$t" ] || { echo "quickstart: $bin/$t is missing; build it first" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "quickstart: curl is missing (bash scripts/setup.sh)" >&2; exit 2; }
# A fresh token per run: nothing secret is written into the script.
token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
GW_ARGS="--mode relay --control-token $token --lookup localhost=127.0.0.1"
source "$root/scripts/loopback_gateway.sh"
echo "gateway listening on $addr"

web_pid= core_pid=
stop_all() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null
  cleanup
}
trap stop_all EXIT

mkdir "$work/www"
head -c $((size_mib << 20)) /dev/urandom > "$work/www/blob"
want=$(sha256sum < "$work/www/blob" | cut -d' ' -f1)
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/web.out" 2>&1 &
web_pid=$!
web_port=
for _ in $(seq 100); do
  web_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/web.out" | head -1)
  [ -n "$web_port" ] && break
  sleep 0.1
done
[ -n "$web_port" ] || { echo "quickstart: the web server did not start" >&2; exit 1; }

"$bin/core-harness" --gateway "$addr" --token "$token" --server-name gw.test \
  --ca "$work/pki/ca.pem" --mode bonding --socks5 127.0.0.1:0 --log-level warning \
  > "$work/core.out" 2> "$work/core.err" &
core_pid=$!
socks=
for _ in $(seq 100); do
  socks=$(sed -n 's/^listening \(.*\)$/\1/p' "$work/core.out" | head -1)
  [ -n "$socks" ] && break
  if grep -q "start failed" "$work/core.out"; then break; fi
  sleep 0.1
done
if [ -z "$socks" ]; then
  echo "quickstart: the client core did not start:" >&2
  tail -5 "$work/core.out" "$work/core.err" >&2
  exit 1
fi
echo "client core started; SOCKS5 listener on $socks"

url="http://localhost:$web_port/blob"
echo "curl --socks5-hostname $socks $url"
stats=$(curl -sS --socks5-hostname "$socks" -o "$work/got" -w '%{size_download} %{time_total}' "$url")
got=$(sha256sum < "$work/got" | cut -d' ' -f1)
read -r bytes secs <<< "$stats"
if [ "$got" != "$want" ]; then
  echo "FAIL: the download differs from the file (sha256 $got, want $want)" >&2
  exit 1
fi
python3 - "$bytes" "$secs" <<'EOF'
import sys
n, t = int(sys.argv[1]), float(sys.argv[2])
print(f"OK: {n} bytes through the client core and the gateway in {t:.2f} s "
      f"({n * 8 / t / 1e6:.0f} Mbit/s), sha256 equal")
EOF
