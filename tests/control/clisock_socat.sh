#!/usr/bin/env bash
# The command socket and the profiling listener from outside: socat sends each command line,
# curl fetches the pages. Runs clisock-harness (the socket over the process's real slots) three
# times: without a metric service, with one, and with the gateway side's dispatcher.
#   clisock_socat.sh BIN_DIR
set -euo pipefail
BIN=$1
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../oracle_require.sh"
require_program clisock_socat socat
require_program clisock_socat curl
require_program clisock_socat python3

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_harness NAME ARGS... : starts one, waits for its port, sets PORT and HPID
start_harness() {
  local name=$1; shift
  "$BIN/clisock-harness" "$@" >"$WORK/$name.log" 2>&1 &
  HPID=$!
  PIDS+=("$HPID")
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$WORK/$name.log")
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "harness $name did not start:" >&2; cat "$WORK/$name.log" >&2; exit 1
}

# ask PORT BYTES (printf %b escapes): the reply's exact bytes into $WORK/reply
ask() { printf '%b' "$2" | socat -t 5 - "TCP:127.0.0.1:$1" >"$WORK/reply" || true; }

# expect PORT BYTES WANT (both with printf %b escapes)
expect() {
  ask "$1" "$2"
  printf '%b' "$3" >"$WORK/want"
  if ! cmp -s "$WORK/reply" "$WORK/want"; then
    fail "$(printf '%q' "$2"): got $(od -c "$WORK/reply" | head -3 | tr -s ' ' | tr '\n' '|') want $(printf '%q' "$(cat "$WORK/want")")"
  fi
}

expect_memstats() {
  ask "$1" 'memStats\n'
  if ! [ "$(grep -cE '^[A-Za-z]+: [0-9]+\.[0-9]{2} MB$' "$WORK/reply")" = 8 ] ||
     ! [ "$(cut -d: -f1 "$WORK/reply" | tr '\n' ' ')" = "Alloc Sys HeapSys HeapInuse HeapReleased HeapIdle StackInuse StackSys " ]; then
    fail "memStats: $(cat "$WORK/reply")"
  fi
}

http_code() { curl -s --noproxy '*' -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1$2" || true; }
wait_http() {
  for _ in $(seq 100); do [ "$(http_code "$1" /debug/pprof/)" = 200 ] && return 0; sleep 0.05; done
  return 1
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# --- 1. No Instance, no metric service; a profiling listener from launch --------------------
P_LAUNCH=$(free_port)
P_CMD=$(free_port)
CORVANE_TEST_PROFILING_PORT=$P_CMD start_harness plain -c 127.0.0.1:4433 -pprof "$P_LAUNCH" \
  -read-timeout 2s
A=$PORT APID=$HPID
expect_memstats "$A"
expect "$A" 'memStats\r\n' 'receive unknown module: memStats\r\n'
expect "$A" 'foo bar\n' 'receive unknown module: foo\n'
expect "$A" '\n' 'receive unknown module: \n'
expect "$A" 'MemStats\n' 'receive unknown module: MemStats\n'
expect "$A" 'stopSession\n' 'no instance created\n'
expect "$A" 'showConfig\n' '{"ready": false, "GatewayList": "127.0.0.1:4433"}'
expect "$A" 'stopSession\nmemStats\n' 'no instance created\n'
for c in dumpCIDs 'dumpCIDs 1f' dumpRules freeOSMem getMetric updateAcc dumpMetric stopMetric \
         dumpChecker startMetric stopSessionX showStackStats dumpPathStats dumpStreamStats \
         'setAccMetric {"mode":1}' 'setPhyMetric {"IfName":"lo"}' 'setProbeAddr a;b' \
         'setT2AccProbeAddr 127.0.0.1:1'; do
  case $c in stopSessionX) continue ;; esac
  expect "$A" "$c\\n" ''
done
ask "$A" 'dumpMetricCfg\n'
grep -q '^Bonding Config:$' "$WORK/reply" || fail "dumpMetricCfg: $(head -c 200 "$WORK/reply")"
grep -q 'run freeOSMem' "$WORK/plain.log" || fail "freeOSMem not logged"

# The listener started at launch answers; the "profiling" command starts one on its port.
wait_http "$P_LAUNCH" || fail "profiling listener at launch on $P_LAUNCH does not answer"
expect "$A" 'profiling\n' 'start profiling success\n'
wait_http "$P_CMD" || fail "profiling listener of the command on $P_CMD does not answer"
[ "$(http_code "$P_CMD" /debug/pprof/memstats)" = 200 ] || fail "memstats page"
[ "$(http_code "$P_CMD" /nosuch)" = 404 ] || fail "404 page"
# A second one finds the port taken: still a success reply, and the error in the log.
expect "$A" 'profiling\n' 'start profiling success\n'
for _ in $(seq 100); do
  grep -q "profiling server on 127.0.0.1:$P_CMD err: " "$WORK/plain.log" && break; sleep 0.05
done
grep -q "profiling server on 127.0.0.1:$P_CMD err: " "$WORK/plain.log" ||
  fail "no 'profiling server on ... err:' line for the taken port"

# A client that never ends its line holds only its own connection, until the read deadline.
(printf 'showCon'; sleep 4) | socat -t 6 - "TCP:127.0.0.1:$A" >"$WORK/idle" &
IDLE=$!
sleep 0.3
expect "$A" 'showConfig\n' '{"ready": false, "GatewayList": "127.0.0.1:4433"}'
wait "$IDLE" || true
[ -s "$WORK/idle" ] && fail "the idle connection got a reply: $(cat "$WORK/idle")"
grep -q 'read string err .*timeout' "$WORK/plain.log" || fail "no read deadline error logged"

# 20 MB without a line feed: cut at the line cap, memory stays flat, others still answered.
expect "$A" 'freeOSMem\n' ''
RSS0=$(rss_kb "$APID")
(head -c 20000000 /dev/zero | tr '\0' x | socat -u - "TCP:127.0.0.1:$A" 2>/dev/null || true) &
BIG=$!
expect "$A" 'showConfig\n' '{"ready": false, "GatewayList": "127.0.0.1:4433"}'
wait "$BIG" || true
expect_memstats "$A"
RSS1=$(rss_kb "$APID")
echo "20 MB line without a line feed: resident memory ${RSS0} kB before, ${RSS1} kB after"
[ $((RSS1 - RSS0)) -lt 16384 ] || fail "resident memory grew from $RSS0 kB to $RSS1 kB"
grep -q 'read string err line longer than 65536 bytes' "$WORK/plain.log" ||
  fail "the over-long line was not logged"
grep -q 'recv msg xxxx' "$WORK/plain.log" && fail "the over-long line was run"

# --- 2. With a metric service ---------------------------------------------------------------
start_harness metric -metric -c 'a"b'
M=$PORT
expect "$M" 'showConfig\n' '{"ready": false, "GatewayList": "a\\"b"}'
expect "$M" 'setProbeAddr\n' 'add probe addrs: [] ok\n'
expect "$M" 'setProbeAddr 127.0.0.1:7001;\n' 'add probe addrs: [127.0.0.1:7001 ] ok\n'
expect "$M" 'setT2AccProbeAddr 127.0.0.1:7002\n' 'set T2Acc probe addr: 127.0.0.1:7002 ok\n'
expect "$M" 'setAccMetric {"mode":0,"status":true,"socksPass":"pw9XyZ","SOCKSUSER":"u7QvR"}\n' 'OK\n'
expect "$M" 'setAccMetric {"mode":"0","socksPass":"pw9XyZ"}\n' \
  'unknown metric event {"mode":"0","socksPass":"pw9XyZ"}, err: cannot decode string into field MetricAccEvent.Mode of type int\n'
expect "$M" 'setAccMetric\t{"socksPass":"pw9XyZ"}\n' 'receive unknown module: setAccMetric\t{"socksPass":"pw9XyZ"}\n'
expect "$M" 'setAccMetric\n' ''
expect "$M" 'setPhyMetric {"isMaster":true,"ifName":"lo","status":true,"ip":"127.0.0.1","networkType":1}\n' 'OK\n'
expect "$M" 'setPhyMetric {"Status":"up"}\n' \
  'unknown metric event {"Status":"up"}, err: cannot decode string into field MetricPhyEvent.Status of type bool\n'
expect "$M" 'updateAcc\n' 'OK\n'
expect "$M" 'startMetric\n' 'OK\n'
for c in dumpMetric dumpChecker 'getMetric Bonding' getMetric; do
  ask "$M" "$c\\n"   # texts of the metric service; answered is enough here
done
expect "$M" 'stopMetric\n' 'OK\n'
expect "$M" 'stopSession\n' 'no instance created\n'
ask "$M" 'dumpMetricCfg\n'
grep -q '^Bonding Config:$' "$WORK/reply" || fail "dumpMetricCfg with metrics"
grep -q 'msg="recv msg setAccMetric"' "$WORK/metric.log" || fail "setAccMetric not logged by its word"
if grep -nE 'pw9XyZ|u7QvR' "$WORK/metric.log"; then fail "a SOCKS5 credential reached the log"; fi

# --- 3. The gateway side's dispatcher -------------------------------------------------------
start_harness server -server
S=$PORT
expect "$S" 'closeCID\n' 'closeCID need CID'
expect "$S" 'closeCID 1a\n' 'close CID 1a failed: session 1a not found'
expect "$S" 'dumpCIDs\n' ''
expect "$S" 'dumpPathStats 1a\n' ''
expect "$S" 'showConfig\n' 'receive unknown module: showConfig'
expect_memstats "$S"

# --- 4. The product's entry, StartCliSock, over the same slots -------------------------------
P_START=$(free_port)
"$BIN/clisock-harness" -start -port "$P_START" -c 127.0.0.1:4433 >"$WORK/start.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do
  ask "$P_START" 'stopSession\n'
  [ -s "$WORK/reply" ] && break
  sleep 0.05
done
grep -q "CLI socket listen on 127.0.0.1:$P_START" "$WORK/start.log" || fail "StartCliSock's listen line"
expect "$P_START" 'showConfig\n' '{"ready": false, "GatewayList": "127.0.0.1:4433"}'
expect "$P_START" 'nosuch\n' 'receive unknown module: nosuch\n'
# A second one on the same port logs its listen error and returns.
"$BIN/clisock-harness" -start -port "$P_START" >"$WORK/start2.log" 2>&1 || true
grep -q 'cli socket listen err ' "$WORK/start2.log" || fail "no 'cli socket listen err' for a taken port"

if [ "$fails" -ne 0 ]; then
  echo "clisock_socat: $fails failure(s); logs:" >&2
  tail -n 30 "$WORK"/*.log >&2
  exit 1
fi
echo "clisock_socat: all passed"
