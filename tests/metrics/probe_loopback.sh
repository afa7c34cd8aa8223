#!/usr/bin/env bash
# Probe connection against the probe-echo server on loopback: best-address selection, the
# normal phase to the best address plus the T2ACC address, scripted losses and oversized
# answers. Usage: probe_loopback.sh BIN_DIR. Every run is bounded; the servers end by
# themselves and are ended by PID on exit.
set -euo pipefail
bin=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Starts probe-echo with the given options; sets $listen to its LISTEN addresses.
start_echo() {
  local out=$work/echo.$RANDOM
  "$bin/probe-echo" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ "$(grep -c '^LISTEN' "$out" || true)" -ge "$nlisten" ] && break
    sleep 0.05
  done
  mapfile -t listen < <(grep '^LISTEN' "$out" | cut -d' ' -f2)
  [ "${#listen[@]}" -ge "$nlisten" ] || fail "probe-echo did not start: $(cat "$out")"
}
client() { "$bin/probe-client" -fast 50ms -normal 100ms -select 500ms -detect-timeout 400ms "$@" 2>/dev/null | grep -v 'level=' || true; }

# 1. Two servers, the second 40 ms slower, and a T2ACC server: the first is chosen at about
#    the selection time, then probed once per normal interval, with T2ACC probes beside it.
nlisten=3
start_echo -listen 127.0.0.1:0 -listen 127.0.0.1:0 -listen 127.0.0.1:0 -duration 6s
a=${listen[0]} b=${listen[1]} t=${listen[2]}
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
start_echo -listen "$a" -listen "$b" -listen "$t" -delay "$b=40ms" -duration 6s
out=$(client -probe "$a" -probe "$b" -t2 "$t" -duration 2s)
best=$(grep ' BEST ' <<<"$out" | head -1)
[ -n "$best" ] || fail "no BEST line: $out"
[ "$(cut -d' ' -f3 <<<"$best")" = "$a" ] || fail "best is not $a: $best"
at=$(cut -d' ' -f1 <<<"$best")
{ [ "$at" -ge 450 ] && [ "$at" -le 1200 ]; } || fail "BEST at ${at} ms"
before=$(awk -v t="$at" '$2=="OUTPUT" && $1<t' <<<"$out" | wc -l)
[ "$before" -eq 0 ] || fail "$before outputs before the selection"
outs=$(grep -c "OUTPUT .*RemoteAddr:$a " <<<"$out" || true)
[ "$outs" -ge 8 ] || fail "only $outs outputs for $a: $out"
grep -q "OUTPUT .*RemoteAddr:$b " <<<"$out" && fail "outputs for the slower server"
t2s=$(grep -c 'T2SAMPLE' <<<"$out" || true)
[ "$t2s" -ge 8 ] || fail "only $t2s T2ACC samples"
echo "selection at ${at} ms; $outs outputs, $t2s T2ACC samples"

# 2. Every 4th request dropped: losses come out as Rtt 60000 with no public address, and
#    as samples at the detect time-out with the lost flag.
nlisten=1
start_echo -listen 127.0.0.1:0 -drop-every 4 -duration 6s
out=$(client -probe "${listen[0]}" -duration 3s)
lost=$(grep -c 'OUTPUT .*PublicAddr: .*Rtt:60000}' <<<"$out" || true)
[ "$lost" -ge 3 ] || fail "only $lost lost outputs: $out"
grep -q 'SAMPLE name=eth0 rtt=400ms lost=true' <<<"$out" || fail "no lost sample"
echo "$lost losses reported"

# 3. Answers over 1024 bytes are dropped: no reply is ever taken.
start_echo -listen 127.0.0.1:0 -oversize-every 1 -duration 6s
out=$(client -probe "${listen[0]}" -duration 1500ms)
grep -q 'lost=false' <<<"$out" && fail "an oversized answer was taken"
grep -q ' END' <<<"$out" || fail "client did not end: $out"
echo "oversized answers dropped"
