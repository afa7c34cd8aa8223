#!/usr/bin/env bash
# The main job, end to end: an application (curl) fetches a file through corvane's SOCKS5
# listener; corvane carries it over a multipath session to the relay gateway, which fetches it
# from a web server. As root the client and the gateway are two network namespaces joined by two
# rate-limited links, and corvane uses both; without root everything runs on loopback with one
# path. Prints the bytes and SHA-256 check, the goodput beside each link alone, each path's share
# and RTT from the control API, and where the log is. Ends everything it started.
#
#   scripts/demo.sh [BUILD_DIR]
#
# DEMO_MIB (default 32) is the file size; DEMO_LOOPBACK=1 takes the loopback form even as root;
# DEMO_CAPTURE_DIR=DIR records every packet of the run (tcpdump -i any in each network namespace
# the demo's programs run in) into DIR, for the off-machine traffic test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
bin=$build/bin
mib=${DEMO_MIB:-32}
# Link rates in Mbit/s, each direction.
rate1=40 rate2=20

fail() { echo "demo: $*" >&2; exit 1; }

if [ "${DEMO_INSIDE:-}" != 1 ]; then
  for t in corvane mpq-gateway; do
    [ -x "$bin/$t" ] || fail "$bin/$t is missing: cmake --preset default && cmake --build --preset default"
  done
  for p in curl python3 node openssl sha256sum awk; do
    command -v "$p" >/dev/null || fail "$p is missing: bash scripts/setup.sh"
  done
  if [ "${DEMO_LOOPBACK:-}" != 1 ] && bash "$root/tests/netns/netns.sh" --check 2>/dev/null; then
    DEMO_INSIDE=1 DEMO_MODE=netns exec bash "$root/tests/netns/netns.sh" --links 2 \
      --rate "1:${rate1}mbit:${rate1}mbit" --rate "2:${rate2}mbit:${rate2}mbit" -- \
      bash "$0" "$build"
  fi
  if [ "${DEMO_LOOPBACK:-}" = 1 ]; then
    echo "demo: DEMO_LOOPBACK=1: running on loopback with one path instead of two links"
  else
    echo "demo: not root (or network namespaces are not permitted here): running on loopback" \
      "with one path instead of two links"
  fi
  DEMO_INSIDE=1 DEMO_MODE=loopback exec bash "$0" "$build"
fi

mode=$DEMO_MODE
# Command prefixes that run a program in the client's and in the gateway's host. They exec, so
# the pid of a program started in the background is the program's own.
if [ "$mode" = netns ]; then
  inc=(ip netns exec "$NS_CLIENT") ing=(ip netns exec "$NS_GW")
else
  inc=(env) ing=(env)
fi

work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
logdir=${DEMO_LOG_DIR:-${TMPDIR:-/tmp}/corvane-demo-$(id -un)}
pids=() capture_pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # The captures end last, so they see everything the programs sent until they ended.
  for p in "${capture_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${capture_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

bg() {  # name command...: runs it in the background, output in $work/NAME.out and .err
  local name=$1
  shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
}
wait_for() {  # seconds what command...
  local tenths=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$tenths"); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$what did not come up within $((tenths / 10)) s"
}
listening_c() { "${inc[@]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }  # port

if [ -n "${DEMO_CAPTURE_DIR:-}" ]; then
  mkdir -p "$DEMO_CAPTURE_DIR"
  capture() {  # name runner...
    local name=$1
    shift
    "$@" tcpdump -i any -n -U -w "$DEMO_CAPTURE_DIR/$name.pcap" 2> "$DEMO_CAPTURE_DIR/$name.err" &
    capture_pids+=($!)
    for _ in $(seq 100); do
      grep -q "listening on" "$DEMO_CAPTURE_DIR/$name.err" 2>/dev/null && return 0
      sleep 0.1
    done
    fail "tcpdump did not start: $(cat "$DEMO_CAPTURE_DIR/$name.err")"
  }
  if [ "$mode" = netns ]; then
    # Without a default route a packet to an address off the machine fails unrouted and is
    # never seen: with one, it leaves by link 1 and is recorded (neither side forwards it).
    "${inc[@]}" ip route add default via "$GW_ADDR_1"
    "${ing[@]}" ip route add default via "$CLIENT_ADDR_1"
    capture client "${inc[@]}"
    capture gateway "${ing[@]}"
  else
    capture loopback "${inc[@]}"
  fi
fi

# The file, served in the gateway's host, and a smaller one for each link alone.
mkdir "$work/www"
head -c $((mib << 20)) /dev/urandom > "$work/www/blob"
head -c $((8 << 20)) /dev/urandom > "$work/www/probe"
want=$(sha256sum < "$work/www/blob" | cut -d' ' -f1)
if [ "$mode" = netns ]; then
  # Each namespace has a loopback of its own: the listeners keep their default ports.
  web_bind=0.0.0.0 web_port=8000 gw_addr="$GW_ADDR_1:4433"
  socks_port=18080 grpc_port=9199 cli_port=8189
else
  # A port picked at random and found closed may still be bound by another program (a TCP probe
  # cannot even see the gateway's UDP one): the kernel hands them out, the gateway takes its own.
  web_bind=127.0.0.1 gw_addr=127.0.0.1:0
  # The SOCKS5 listener takes UDP on its TCP port too.
  read -r web_port socks_port grpc_port cli_port < <(python3 "$root/tests/loopback_ports.py" \
    tcp udp+tcp tcp tcp)
fi

# A test CA and the gateway's certificate for the name gw.test (EC keys: quick to make).
mkdir "$work/pki"
(
  cd "$work/pki"
  openssl ecparam -name prime256v1 -genkey -noout -out ca.key
  openssl req -x509 -new -key ca.key -subj "/CN=demo CA" -days 2 -sha256 -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
  openssl ecparam -name prime256v1 -genkey -noout -out gw.key
  openssl req -new -key gw.key -subj "/CN=gw.test" -out gw.csr
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:gw.test" > gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile gw.ext -out gw.pem
) > "$work/pki.log" 2>&1 || fail "openssl could not make the test certificates: $(tail -3 "$work/pki.log")"
# A fresh token per run: nothing secret is written into the script.
token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

# Web server and relay gateway in the gateway's host; every outside service corvane may call
# (controller, collector, public-address probes, DNS fallback) as a stand-in on the client's
# own loopback. They start together: each takes seconds on a busy machine.
bg web "${ing[@]}" python3 -m http.server "$web_port" --bind "$web_bind" --directory "$work/www"
bg gateway "${ing[@]}" "$bin/mpq-gateway" --quiet --listen "$gw_addr" --cert "$work/pki/gw.pem" \
  --key "$work/pki/gw.key" --mode relay --control-token "$token" --lookup files.test=127.0.0.1
bg services "${inc[@]}" python3 "$root/tests/control/loopback_services.py" "$work/services"
wait_for 30 "the web server" "${ing[@]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$web_port"
wait_for 30 "the gateway" grep -q '"listening"' "$work/gateway.out"
if [ "${gw_addr##*:}" = 0 ]; then
  gw_addr=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["addrs"][0])' \
    "$work/gateway.out")
fi
wait_for 30 "the service stand-ins" grep -q '^ready$' "$work/services.out"
source <(grep '^export CORVANE_' "$work/services.out")

# Each link alone, without corvane: a plain fetch from the same server.
plain_mbits() {  # bind-address url
  "${inc[@]}" curl -sS --max-time 30 ${1:+--interface "$1"} -o /dev/null -w '%{speed_download}' "$2" |
    awk '{ printf "%.1f", $1 * 8 / 1e6 }'
}
if [ "$mode" = netns ]; then
  alone="each link alone (plain curl, no corvane): c1 $(plain_mbits "$CLIENT_ADDR_1" \
"http://$GW_ADDR_1:$web_port/probe"), c2 $(plain_mbits "$CLIENT_ADDR_2" \
"http://$GW_ADDR_2:$web_port/probe") Mbit/s"
  ifaces=(-I "$CLIENT_IF_1,$CLIENT_IF_2")
else
  alone="plain curl on loopback, no corvane: $(plain_mbits "" "http://127.0.0.1:$web_port/probe") Mbit/s"
  ifaces=()
fi

mkdir -p "$logdir/log"
rm -f "$logdir/log/corvane.log"
started=$SECONDS
# corvane writes its log to ./log/corvane.log: it runs in the kept log folder.
bg client "${inc[@]}" env -C "$logdir" "$bin/corvane" -token "$token" -c "$gw_addr" \
  "${ifaces[@]}" -socks5 -socks5Addr "127.0.0.1:$socks_port" -acc \
  -multiModePort "$((grpc_port - 1))" -cliPort "$((cli_port - 1))" -reportSessionInterval 1
client_pid=${pids[-1]}
for _ in $(seq 300); do
  listening_c "$socks_port" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if ! listening_c "$socks_port"; then
  echo "demo: corvane did not open its SOCKS5 listener; the end of its output:" >&2
  tail -n 15 "$work/client.out" "$work/client.err" >&2
  exit 1
fi
ready_s=$((SECONDS - started))

size=$((mib << 20))
if ! "${inc[@]}" curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" -o "$work/got" \
  -w '%{size_download} %{time_total}\n' "http://files.test:$web_port/blob" \
  > "$work/curl.out" 2> "$work/curl.err"; then
  fail "curl through corvane's SOCKS5 listener failed: $(tail -1 "$work/curl.err");" \
    "corvane's log: $logdir/log/corvane.log"
fi
read -r bytes secs < "$work/curl.out"
got=$(sha256sum < "$work/got" | cut -d' ' -f1)
ok=1
[ "$got" = "$want" ] && [ "$bytes" = "$size" ] || ok=0

if [ "$mode" = netns ]; then
  echo "two links between a client and a gateway namespace: c1 $rate1 Mbit/s, c2 $rate2 Mbit/s" \
    "each way; corvane -I c1,c2"
else
  echo "loopback, one path (no root, so no network namespaces and no second link)"
fi
echo "fetched $bytes of $size bytes with curl --socks5-hostname 127.0.0.1:$socks_port" \
  "(corvane's SOCKS5 listener, ready ${ready_s} s after its start)"
if ((ok)); then
  echo "sha256 equal: $got"
else
  echo "sha256 DIFFERS: got $got, want $want"
fi
awk -v n="$bytes" -v t="$secs" 'BEGIN { printf "goodput %.1f Mbit/s in %.2f s; ", n * 8 / t / 1e6, t }'
echo "$alone"
# The path figures come from the control API's statistics, sampled once a second: on a busy
# machine the first sample that holds the session can take a few ticks.
sleep 1.5
for try in $(seq 20); do
  "${inc[@]}" node "$root/tests/grpc/path_statistics.js" --port "$grpc_port" > "$work/paths.out" \
    2> "$work/node.err" && break
  sleep 0.5
done
if [ -s "$work/paths.out" ]; then
  cat "$work/paths.out"
else
  echo "path statistics: none from the control API ($(tail -1 "$work/node.err"))"
fi
echo "corvane log: $logdir/log/corvane.log"
((ok))
