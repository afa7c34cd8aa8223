#!/usr/bin/env bash
# Multipath goodput on emulated links, side by side with single-path TCP and Linux MPTCP on the
# same links, in one run. Prints figures only (no pass/fail on speed); not part of CI.
#
#   sudo scripts/bench_multipath.sh [BIN_DIR]     (default build/default/bin)
#   BYTES=64MiB  payload per transfer of ours    SECS=10  length of each iperf3 run
#   CASES="2x20 50+10 linkem"                    which cases to run
#   SETTINGS="default gain1 cubic bbrnormal"    which settings of ours to run
#   RUNS=1  rounds of every figure (ours, TCP, MPTCP), each round all of them in turn; the
#           table gives the median and the spread
#
# Cases: 2 x 20 Mbit/s and 50 + 10 Mbit/s shaped by tbf on each veth (both directions, no
# added delay); 50 Mbit/s with 10 ms and 10 Mbit/s with 40 ms one-way delay through linkem
# (ours only: the kernel's TCP does not pass a user-space UDP relay).
# Ours: the gateway sends BYTES to the client (download), or BYTES go each way at once (echo;
# the figure is one direction's payload over the time). Settings, each labelled in the output:
#   default  BBR with the outer gain 1.25 that an unset OuterCwndGain means; the default
#            policy, ECF and BLEST download, the default policy echo
#   gain1    the outer gain set to 1.001 (mpq-client --outer-gain 1.001; the gateway's paths
#            take the client's value): window and pacing at the controller's own rate (exactly
#            1.0 is the controllers' special case that doubles the pacing rate); default
#            policy, download and echo
#   cubic    CONGESTION_CONTROL=cubic at both ends, default policy, download and echo
#   bbrnormal  CONGESTION_CONTROL=bbr-normal at both ends (BBR with a 2,920-byte minimum window,
#            window gain 2 and PROBE_RTT at that minimum), default policy, download and echo
# TCP and MPTCP run iperf3 in the download direction (-R: the gateway namespace sends).
# A table at the end puts every figure of every case side by side with its share of the link
# sum. Our figure is the client's (bytes over the time from the dial to the close); the line
# also gives the data phase alone (first byte to last, from 50 ms progress lines), which is
# what iperf3's figure measures; the table has both. Each figure line also carries the load
# average when it ended and, on the tbf cases, the packets each veth's tbf dropped during that
# run (c1/c2 the client's sending side, g1/g2 the gateway's), the payload's share of the bytes
# the links carried in the data direction, and in a download the ACK bytes sent back per data
# packet. Each case also prints the format ceiling (scripts/format_ceiling.py): the share of the
# link rate our full data packets leave to the application, which bounds every figure of ours;
# the table gives each figure against the link sum, against the sum of the two single-path
# TCP figures of the same case and against that ceiling (the echo ceiling for echo rows).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
export BYTES=${BYTES:-64MiB} SECS=${SECS:-10} SETTINGS=${SETTINGS:-"default gain1 cubic bbrnormal"} bin root
export RUNS=${RUNS:-1}
cases=${CASES:-"2x20 50+10 linkem"}
RESULTS=$(mktemp)
export RESULTS
trap 'rm -f "$RESULTS"' EXIT

bash "$root/tests/netns/netns.sh" --check || { echo "bench_multipath: cannot build namespaces here"; exit 0; }
for t in mpq-client mpq-gateway linkem; do
  [ -x "$bin/$t" ] || { echo "bench_multipath: $bin/$t is missing: build the default preset"; exit 2; }
done

# Runs inside the harness; $1 names the case, $2 is "tbf" or "linkem", $3 is the link sum, $4
# the link rates.
inner() {
  local name=$1 kind=$2 sum=$3 rates=$4 w
  w=$(mktemp -d)
  trap 'rm -rf "$w"' RETURN
  bash "$root/tests/crypto/make_pki.sh" "$w/pki" >/dev/null
  cat "$w/pki/leaf_ec.pem" "$w/pki/int.pem" > "$w/chain.pem"
  local gw="$GW_ADDR_1:4433"
  if [ "$kind" = linkem ]; then
    # Each link gets its own emulator; what arrives on link 2 for the gateway's address is
    # turned to link 2's emulator, so the client still speaks to one gateway address.
    gw="$GW_ADDR_1:4434"
    ip netns exec "$NS_GW" "$bin/linkem" --listen "$GW_ADDR_1:4434" --target 127.0.0.1:4433 \
      --rate-mbps 50 --delay-ms 10 --queue-pkts 450 > "$w/linkem1.json" 2>&1 &
    ip netns exec "$NS_GW" "$bin/linkem" --listen "$GW_ADDR_2:4435" --target 127.0.0.1:4433 \
      --rate-mbps 10 --delay-ms 40 --queue-pkts 90 > "$w/linkem2.json" 2>&1 &
    ip netns exec "$NS_GW" nft -f - <<NFT || { echo "  $name: nft failed, case skipped"; return; }
table ip bench {
  chain pre {
    type nat hook prerouting priority -100;
    iifname "g2" ip daddr $GW_ADDR_1 udp dport 4434 dnat to $GW_ADDR_2:4435
  }
}
NFT
  fi
  local listen="$GW_ADDR_1:4433"
  [ "$kind" = linkem ] && listen=127.0.0.1:4433

  # Prints one figure and keeps it for the table: label, Mbit/s (or "-"), detail.
  figure() {
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%s\t%s\t%s\t%s\n' "$name" "$sum" "$1" "$2" >> "$RESULTS"
    printf '  %-58s %6s Mbit/s  %s  (load %s)\n' "$1" "$2" "$3" "$load"
  }

  # Every veth's tbf counters, "dev sent-bytes sent-packets dropped ..." (zeros on linkem).
  counters() {
    local ns dev
    for dev in c1 c2 g1 g2; do
      ns=$NS_CLIENT
      [ "${dev:0:1}" = g ] && ns=$NS_GW
      ip netns exec "$ns" tc -s qdisc show dev "$dev" |
        sed -n 's/.*Sent \([0-9]*\) bytes \([0-9]*\) pkt (dropped \([0-9]*\),.*/\1 \2 \3/p' | head -1 |
        { read -r b p d || true; printf '%s %s %s %s ' "$dev" "${b:-0}" "${p:-0}" "${d:-0}"; }
    done
  }

  # Every figure of the case is a step; the rounds run all steps in turn, so a change of the
  # machine's load lands on every case alike rather than on one case's repeats.
  local steps=()
  step() { steps+=("$(printf '%q ' "$@")"); }
  ours() { step ours_once "$@"; }  # label environment gateway-mode client-args...
  ours_once() {
    local label=$1 envs=$2 gwmode=$3 before
    shift 3
    before=$(counters)
    ip netns exec "$NS_GW" env $envs "$bin/mpq-gateway" --quiet --mode "$gwmode" --listen "$listen" \
      --cert "$w/chain.pem" --key "$w/pki/leaf_ec.key" > "$w/gw.out" 2> "$w/gw.err" &
    local g=$!
    for _ in $(seq 50); do [ -s "$w/gw.out" ] && break; sleep 0.1; done
    timeout 300 ip netns exec "$NS_CLIENT" env $envs "$bin/mpq-client" --quiet --gw "$gw" \
      --server-name gw.test --ca "$w/pki/ca.pem" --ifaces c1,c2 --create-paths \
      --bytes "$BYTES" --progress-ms 50 "$@" > "$w/client.json" 2> /dev/null
    kill -INT "$g" 2>/dev/null
    wait "$g" 2>/dev/null
    local out
    out=$(python3 - "$w/client.json" <<'PY'
import json, sys
try:
    lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
    r = lines[-1]
except Exception:
    print("-\t-\tno result (time-out or crash)")
    sys.exit()
per = ", ".join(f"path {p['id']} {p['rx_bytes'] + p['tx_bytes']:,} B srtt {p['srtt_ms']:.0f} ms"
                for p in r["paths"])
state = "ok" if r["ok"] else "FAILED " + (r.get("close_error") or "hash mismatch")
# The client's figure runs from the dial to the close; iperf3's counts only the data. The data
# phase here runs from the last progress line before the first byte to the first line with all.
prog = [l for l in lines if l.get("progress")]
data = "-"
start = next((i for i, l in enumerate(prog) if l["received"] > 0), None)
end = next((l for l in prog if l["received"] >= r["bytes"]), None)
if start is not None and end is not None:
    t0 = prog[max(start - 1, 0)]["unix_ms"]
    if end["unix_ms"] > t0:
        data = f"{r['bytes'] * 8 / (end['unix_ms'] - t0) / 1e3:.1f}"
print(f"{r['goodput_mbps']:.1f}\t{data}\t{state}; data phase {data} Mbit/s ({per})")
PY
)
    local after d=""
    after=$(counters)
    # Drops per veth, and what the links carried in the data direction (the gateway side in a
    # download, both in an echo): the payload's share of those bytes, and the bytes against it
    # per data packet (ACKs of a download), which the echo ceiling charges to each packet.
    [ "$kind" = tbf ] && d=$(python3 - "$before" "$after" "$gwmode" "$w/client.json" "$ACKS" <<'PY'
import json, sys
def parse(t):
    f = t.split()
    return {f[i]: [int(x) for x in f[i + 1:i + 4]] for i in range(0, len(f), 4)}
b, a, mode = parse(sys.argv[1]), parse(sys.argv[2]), sys.argv[3]
delta = {k: [a[k][j] - b[k][j] for j in range(3)] for k in a}
out = "tbf drops " + " ".join(f"{k} {v[2]}" for k, v in delta.items())
try:
    payload = json.loads([l for l in open(sys.argv[4]) if l.startswith("{")][-1])["bytes"]
except Exception:
    payload = 0
fwd = ("g1", "g2") if mode == "source" else ("c1", "c2", "g1", "g2")
link = sum(delta[k][0] for k in fwd)
packets = sum(delta[k][1] for k in fwd)
if payload and link:
    sides = 1 if mode == "source" else 2
    out += f"; payload share of the data direction's link bytes {payload * sides / link:.3f}"
    out += f" ({link / packets:.0f} B per packet)"
if mode == "source" and packets:
    back = sum(delta[k][0] for k in ("c1", "c2"))
    out += f"; ACK traffic back {back / packets:.1f} B per data packet"
    open(sys.argv[5], "a").write(f"{back / packets}\n")
print(out)
PY
)
    local mbps=${out%%$'\t'*} rest=${out#*$'\t'}
    figure "ours $label" "$mbps" "${rest#*$'\t'}${d:+; $d}"
    printf '%s\t%s\t%s\t%s\n' "$name" "$sum" "ours $label, data phase" "${rest%%$'\t'*}" >> "$RESULTS"
  }

  # What the packet format leaves of the link rate (scripts/format_ceiling.py); the echo figure
  # charges each data packet with the ACK traffic the downloads above sent back.
  ceiling() {
    local args=() ack j
    [ "$kind" = linkem ] && args+=(--link-headers 0)
    ack=$(python3 -c 'import sys
v = [float(x) for x in open(sys.argv[1]) if x.strip()]
print(sum(v) / len(v) if v else "")' "$ACKS")
    [ -n "$ack" ] && args+=(--ack-bytes "$ack")
    # shellcheck disable=SC2086
    j=$(python3 "$root/scripts/format_ceiling.py" "$BYTES" $rates "${args[@]}") || return
    python3 - "$j" "$sum" "$name" "$RESULTS" <<'PY'
import json, sys
c, total, name = json.loads(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
line = (f"  format ceiling: {c['payload_per_packet']:.0f} B of data in each {c['link_bytes_per_packet']:.0f}"
        f" B the link counts, {c['ceiling']:.3f} of the link rate ({c['ceiling'] * total:.1f} Mbit/s)")
rows = [("format ceiling, download", c["ceiling"] * total)]
if "echo_ceiling" in c:
    line += (f"; echo each way, with {c['ack_bytes_per_packet']:.1f} B of ACKs per data packet:"
             f" {c['echo_ceiling']:.3f} ({c['echo_ceiling'] * total:.1f} Mbit/s)")
    rows.append(("format ceiling, echo each way", c["echo_ceiling"] * total))
print(line)
with open(sys.argv[4], "a") as f:
    for label, v in rows:
        f.write(f"{name}\t{total}\t{label}\t{v:.1f}\n")
PY
  }

  # One iperf3 run with the server in the gateway namespace sending (-R). WRAP is empty for
  # plain TCP and "mptcpize run" for MPTCP; the connections are counted halfway through.
  iperf() { step iperf_once "$@"; }  # label wrap client-args...
  rounds() {
    local r st
    for r in $(seq "$RUNS"); do
      ((RUNS > 1)) && echo "  round $r of $RUNS"
      for st in "${steps[@]}"; do eval "$st"; done
    done
  }
  iperf_once() {
    local label=$1 wrap=$2
    shift 2
    ip netns exec "$NS_GW" $wrap iperf3 -s -D -I "$w/iperf.pid" >/dev/null 2>&1
    sleep 0.5
    ip netns exec "$NS_CLIENT" $wrap iperf3 "$@" -R -t "$SECS" -J > "$w/iperf.json" 2>&1 &
    local c=$! conns bps
    sleep $((SECS / 2))
    conns=$(ip netns exec "$NS_CLIENT" ss -tnH state established "( dport = :5201 )" | wc -l)
    wait "$c"
    kill "$(cat "$w/iperf.pid")" 2>/dev/null
    sleep 0.3
    bps=$(python3 -c 'import json, sys
print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
      "$w/iperf.json" 2>/dev/null) || bps=-
    figure "$label" "$bps" "$conns TCP connections incl. iperf3's control one"
  }

  echo "case $name, link sum $sum Mbit/s:"
  local s ACKS="$w/acks"
  : > "$ACKS"
  for s in $SETTINGS; do
    case "$s" in
      default)
        ours "default policy (0), download" "" source --mode source
        ours "ECF (3), download" "" source --mode source --sch-mode 3
        ours "BLEST (5), download" "" source --mode source --sch-mode 5
        ours "default policy (0), echo each way" "" echo ;;
      gain1)
        ours "default policy (0), download, outer gain 1.001" "" source --mode source --outer-gain 1.001
        ours "default policy (0), echo each way, outer gain 1.001" "" echo --outer-gain 1.001 ;;
      cubic)
        ours "default policy (0), download, cubic" CONGESTION_CONTROL=cubic source --mode source
        ours "default policy (0), echo each way, cubic" CONGESTION_CONTROL=cubic echo ;;
      bbrnormal)
        ours "default policy (0), download, bbr-normal" CONGESTION_CONTROL=bbr-normal source --mode source
        ours "default policy (0), echo each way, bbr-normal" CONGESTION_CONTROL=bbr-normal echo ;;
      *) echo "  unknown setting $s" ;;
    esac
  done
  if [ "$kind" = linkem ]; then
    rounds
    ceiling
    return
  fi

  iperf "TCP on link 1 alone" "" -c "$GW_ADDR_1" -B "$CLIENT_ADDR_1"
  iperf "TCP on link 2 alone" "" -c "$GW_ADDR_2" -B "$CLIENT_ADDR_2"

  # Linux MPTCP: the client adds a subflow from link 2's address; both ends allow two.
  local why=""
  command -v mptcpize >/dev/null || why="mptcpize is not installed"
  [ -z "$why" ] && [ "$(ip netns exec "$NS_CLIENT" sysctl -n net.mptcp.enabled 2>/dev/null)" != 1 ] &&
    why="net.mptcp.enabled is not 1 in the namespace"
  if [ -z "$why" ]; then
    for ns in "$NS_CLIENT" "$NS_GW"; do
      ip netns exec "$ns" ip mptcp limits set subflows 2 add_addr_accepted 2 || why="ip mptcp limits failed"
    done
    ip netns exec "$NS_CLIENT" ip mptcp endpoint add "$CLIENT_ADDR_2" dev c2 subflow ||
      why="ip mptcp endpoint failed"
  fi
  if [ -n "$why" ]; then
    figure "MPTCP (mptcpize iperf3, two subflows)" - "not run: $why"
  else
    iperf "MPTCP (mptcpize iperf3, two subflows)" "mptcpize run" -c "$GW_ADDR_1"
  fi
  rounds
  ceiling
}
export -f inner

for c in $cases; do
  case "$c" in
    2x20) bash "$root/tests/netns/netns.sh" --links 2 --rate 1:20mbit:20mbit --rate 2:20mbit:20mbit \
            -- bash -c 'inner "2 x 20 Mbit/s (tbf)" tbf 40 "20 20"' ;;
    50+10) bash "$root/tests/netns/netns.sh" --links 2 --rate 1:50mbit:50mbit --rate 2:10mbit:10mbit \
            -- bash -c 'inner "50 + 10 Mbit/s (tbf)" tbf 60 "50 10"' ;;
    linkem) bash "$root/tests/netns/netns.sh" --links 2 \
            -- bash -c 'inner "50/10 ms + 10/40 ms (linkem)" linkem 60 "50 10"' ;;
    *) echo "bench_multipath: unknown case $c" ;;
  esac
done

# Every figure side by side: one column per case, each the median of its runs with the lowest
# and highest ("median [min-max]" when RUNS > 1), then its share of the link sum, of the sum of
# the two single-path TCP medians where the case ran both, and (ours) of the format ceiling.
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows, cases, sums, fails = {}, [], {}, {}
for line in open(sys.argv[1]):
    case, total, label, mbps = line.rstrip("\n").split("\t")
    if case not in cases:
        cases.append(case)
        sums[case] = float(total)
    per = rows.setdefault(label, {}).setdefault(case, [])
    try:
        per.append(float(mbps))
    except ValueError:
        fails[(label, case)] = fails.get((label, case), 0) + 1
if not cases:
    sys.exit()
def med(label, case):
    v = rows.get(label, {}).get(case)
    return statistics.median(v) if v else None
tcp = {}
for c in cases:
    a, b = med("TCP on link 1 alone", c), med("TCP on link 2 alone", c)
    if a is not None and b is not None:
        tcp[c] = a + b
print()
print("Mbit/s, median [lowest-highest] of the runs (share of the link sum; of the sum of the two")
print("single-path TCP figures; of the format ceiling)")
print(f"{'':<58}" + "".join(f" | {c:<44}" for c in cases))
for label, per in rows.items():
    cells = []
    for c in cases:
        v = per.get(c)
        failed = fails.get((label, c), 0)
        if not v:
            cells.append(f"{failed} without figure" if failed else "")
            continue
        x = statistics.median(v)
        spread = f" [{min(v):.1f}-{max(v):.1f}]" if len(v) > 1 else ""
        t = f"; {x / tcp[c]:.2f} TCP" if c in tcp and tcp[c] > 0 else ""
        ceil = med("format ceiling, echo each way" if "echo" in label else "format ceiling, download", c)
        if ceil and label.startswith("ours"):
            t += f"; {x / ceil:.2f} ceil"
        lost = f", {failed} without figure" if failed else ""
        cells.append(f"{x:6.1f}{spread} ({x / sums[c]:.2f}{t}{lost})")
    print(f"{label:<58}" + "".join(f" | {x:<44}" for x in cells))
PY
