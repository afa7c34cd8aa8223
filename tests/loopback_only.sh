#!/usr/bin/env bash
# Runs a command in a network namespace of its own (only loopback), with tcpdump watching every
# interface there for a packet that is not 127/8 to 127/8: the command passes only if it passes
# and nothing left loopback. Exits 77 (skipped) where a namespace cannot be made or tcpdump is
# missing (failed instead under CORVANE_REQUIRE_ORACLES=1).
# usage: loopback_only.sh TEST_NAME COMMAND [ARG]...
set -euo pipefail
name=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
if ! unshare -n true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace (needs root)"
  exit 77
fi
. "$here/oracle_require.sh"
require_program "$name" tcpdump
exec unshare -n bash -s "$@" <<'INNER'
set -euo pipefail
ip link set lo up
work=$(mktemp -d)
dump=
trap 'kill "$dump" 2>/dev/null || true; wait "$dump" 2>/dev/null || true; rm -rf "$work"' EXIT
tcpdump -i any -nn -U -w "$work/out.pcap" \
  'not (src net 127.0.0.0/8 and dst net 127.0.0.0/8)' 2>"$work/tcpdump.err" &
dump=$!
sleep 1
"$@"
sleep 0.5
kill "$dump"; wait "$dump" || true
n=$(tcpdump -nn -r "$work/out.pcap" 2>/dev/null | wc -l)
echo "packets outside 127.0.0.0/8: $n"
[ "$n" -eq 0 ]
INNER
