#!/usr/bin/env bash
# Mode sockets through a SOCKS5 UDP relay on loopback: the project's own server (socks5-direct,
# with a login) or danted (an independent relay). The mode's probes must reach the probe-echo
# server through the relay (answered, with the relay as their public source), and the rules
# engine must take them as probes of that mode, not as application traffic. The login never
# appears in the output.
# Usage: metric_socks_modes.sh BIN_DIR SOURCE_DIR direct|danted
set -euo pipefail
bin=$1
src=$2
relay_kind=$3
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../oracle_require.sh
. "$here/oracle_require.sh"
PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$work/danted.pid" ]; then kill "$(cat "$work/danted.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($relay_kind): $*"; exit 1; }
wait_tcp() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

"$bin/probe-echo" -listen 127.0.0.1:0 -duration 30s >"$work/echo" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^LISTEN' "$work/echo" && break; sleep 0.05; done
echo_addr=$(grep -m1 '^LISTEN' "$work/echo" | cut -d' ' -f2)
[ -n "$echo_addr" ] || fail "probe-echo did not start"

# socks5-direct takes UDP on its TCP port too
port=$(python3 "$here/loopback_ports.py" udp+tcp)
user="" pass=""
case $relay_kind in
  direct)
    user=probeuser pass=Zq7-secret-pass
    "$bin/socks5-direct" --listen "127.0.0.1:$port" --user "$user" --pass "$pass" \
      --log error >"$work/relay" 2>&1 &
    pids+=($!)
    ;;
  danted)
    require_program metric_socks_danted danted
    cat >"$work/danted.conf" <<EOF2
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate udpreply connect }
EOF2
    danted -f "$work/danted.conf" -N 1 -p "$work/danted.pid" 2>"$work/relay" &
    pids+=($!)
    ;;
  *) fail "unknown relay kind" ;;
esac
wait_tcp "$port" || fail "the relay did not start: $(cat "$work/relay")"

# Redundant as the default mode, so Bonding's rule carries its own action.
ev=$(printf '{"Mode":1,"Status":true,"EnableSocksProxy":true,"SocksProxyServer":"127.0.0.1:%s","SocksUser":"%s","SocksPass":"%s"}' \
  "$port" "$user" "$pass")
out=$work/run
answered() {
  local n
  n=$(grep -sc "^OUTPUT {AccMode:1 ConnName:Bonding .*PublicAddr:127.0.0.1:[0-9]* RemoteAddr:$echo_addr Rtt:[0-9]*}" "$out" || true)
  echo "${n:-0}"
}
# The commands go in as the run goes: the probes are awaited (bounded) rather than slept for,
# since the relay's association can take seconds on a busy machine.
mkfifo "$work/in"
timeout 60 "$bin/metric-harness" -metric-config "$src/tests/metrics/config/short-windows.json" \
  -default-mode Redundant -outputs <"$work/in" >"$out" 2>&1 &
harness=$!
pids+=($harness)
exec 3>"$work/in"
printf '%s\n' "setProbeAddr $echo_addr" startMetric "setAccMetric $ev" >&3
for _ in $(seq 200); do
  [ "$(answered)" -ge 3 ] && break
  kill -0 "$harness" 2>/dev/null || break
  sleep 0.1
done
printf '%s\n' "classify Bonding" dumpRules stopMetric >&3
exec 3>&-
wait "$harness"
grep -q 'Add acc conn for {Mode:1 ' "$out" || fail "no mode socket: $(grep -i 'err\|fail' "$out" | head)"
answered=$(answered)
lost=$(grep -c '^OUTPUT {AccMode:1 ConnName:Bonding .*Rtt:60000}' "$out" || true)
[ "$answered" -ge 3 ] || fail "$answered answered probes through the relay ($lost lost)"
grep -q "^classify Bonding srcport=[0-9]* dst=$echo_addr probe=true rule=Bonding" "$out" ||
  fail "the probes are not classified as Bonding probes: $(grep classify "$out")"
if [ -n "$pass" ] && grep -qF -- "$pass" "$out"; then fail "the SOCKS5 password was printed"; fi
if [ -n "$user" ] && grep -qF -- "$user" "$out"; then fail "the SOCKS5 user name was printed"; fi
echo "ok ($relay_kind): $answered probes answered through the relay, $lost lost; classified as Bonding probes"
