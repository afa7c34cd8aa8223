#!/usr/bin/env bash
# The client core's figures in one run, on loopback and over two tbf-shaped links in network
# namespaces (a benchmark: it prints, it judges nothing). For each setting:
#   - one bulk download through core-harness's SOCKS5 listener over the accelerated road
#     (Bonding: SOCKS5 -> multipath session -> mpq-gateway --mode relay -> target), beside
#     socks5-direct and microsocks on the same target;
#   - new connections per second through the accelerated road (streams on the pooled session),
#     beside socks5-direct;
#   - resident memory and kernel stacks per idle accelerated connection (socks5-bench's
#     figures: the harness's VmRSS growth, and the system's KernelStack growth shared out over
#     the threads added, per connection);
#   - the plain session's download (mpq-client --mode source against mpq-gateway --mode source)
#     and, on the shaped links, their format ceiling (scripts/format_ceiling.py).
# The target is socks5-bench --serve beside the gateway; in the namespaces socks5-direct and
# microsocks run beside the gateway too, so every road fetches from the same server across the
# links (theirs as one TCP connection over link 1, ours over both).
#
#   sudo scripts/bench_core.sh [BIN_DIR]       (default build/default/bin)
#   LOOP_MIB=1024 NS_MIB=64                     bulk size on loopback and in the namespaces
#   CONNS=2000 CONCURRENT=200 EACH_KIB=64       connection rate, idle connections, their fetch
#   RATES="40 20"                               the two links in Mbit/s (each direction)
#   WHERE="loopback netns"                      which settings to run
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
export LOOP_MIB=${LOOP_MIB:-1024} NS_MIB=${NS_MIB:-64} CONNS=${CONNS:-2000}
export CONCURRENT=${CONCURRENT:-200} EACH_KIB=${EACH_KIB:-64} RATES=${RATES:-"40 20"}
where=${WHERE:-loopback netns}
for t in core-harness mpq-gateway mpq-client socks5-direct socks5-bench; do
  [ -x "$bin/$t" ] || { echo "bench_core: $bin/$t is missing: build the default preset"; exit 2; }
done
MICROSOCKS=$(command -v microsocks || true)
[ -n "$MICROSOCKS" ] || echo "bench_core: microsocks is not installed (apt-get install microsocks): its rows are left out"
export bin root MICROSOCKS
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
export work
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/tests/crypto/make_pki.sh" "$work/pki" >/dev/null
cat "$work/pki/leaf_ec.pem" "$work/pki/int.pem" > "$work/chain.pem"

# One setting. XC / XG run a command on the client / gateway side (empty on loopback); GWIP is
# the gateway's address, IFACES the harness's interfaces, MIB the bulk size, LINKS the rates.
setting() {
  local label=$1 d
  d=$(mktemp -d "$work/$label.XXXX")
  local own=()
  stop_own() { for p in "${own[@]+"${own[@]}"}"; do kill "$p" 2>/dev/null || true; done; own=(); }
  trap stop_own RETURN
  # The first stdout line of a started program that matches, within 15 s.
  first() {
    local f=$1 pat=$2
    for _ in $(seq 150); do
      grep -m1 -E "$pat" "$f" 2>/dev/null && return 0
      sleep 0.1
    done
    return 1
  }
  echo "== $label  (cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg))"

  $XG "$bin/socks5-bench" --serve 127.0.0.1:0 --serve-secs 1800 > "$d/target.out" 2>&1 &
  own+=($!)
  local target
  target=$(first "$d/target.out" '^serving ' | awk '{print $2}') || { echo "  target did not start"; return; }

  $XG "$bin/mpq-gateway" --quiet --mode relay --listen "$GWIP:4433" --max-streams 100000 \
    --cert "$work/chain.pem" --key "$work/pki/leaf_ec.key" --control-token bench-token \
    > "$d/gw.out" 2> "$d/gw.err" &
  own+=($!)
  first "$d/gw.out" '"listening"' > /dev/null || { echo "  gateway did not start: $(tail -3 "$d/gw.err")"; return; }

  local ifargs=()
  [ -n "$IFACES" ] && ifargs=(--ifaces "$IFACES")
  $XC "$bin/core-harness" --gateway "$GWIP:4433" --token bench-token --mode bonding \
    "${ifargs[@]}" --socks5 127.0.0.1:0 --server-name gw.test --ca "$work/pki/ca.pem" \
    --log-level warning > "$d/harness.out" 2> "$d/harness.err" &
  local hpid=$!
  own+=($hpid)
  local haddr=""
  haddr=$(first "$d/harness.out" '^(listening |core-harness: start failed)' | awk '/^listening/ {print $2}')

  # socks5-bench's JSON for one server; "" when it did not run.
  bench() {  # proxy pid args...
    timeout 600 $XC "$bin/socks5-bench" --proxy "$1" --pid "$2" --target "$target" "${@:3}" 2>/dev/null |
      tail -1
  }
  local full=(--bulk-mib "$MIB" --conns "$CONNS" --concurrent "$CONCURRENT" --each-kib "$EACH_KIB")
  local acc="" direct="" micro=""
  if [ -n "$haddr" ]; then
    acc=$(bench "$haddr" "$hpid" "${full[@]}")
  else
    echo "  core-harness did not start: $(grep -m1 'start failed' "$d/harness.out") $(tail -3 "$d/harness.err")"
  fi
  kill "$hpid" 2>/dev/null

  $XG "$bin/socks5-direct" --listen "$SOCKSIP:18181" --log warning > /dev/null 2>&1 &
  own+=($!)
  local spid=$!
  sleep 0.5
  direct=$(bench "$SOCKSIP:18181" "$spid" "${full[@]}")
  kill "$spid" 2>/dev/null
  if [ -n "$MICROSOCKS" ]; then
    $XG "$MICROSOCKS" -i "$SOCKSIP" -p 18182 > /dev/null 2>&1 &
    own+=($!)
    local mpid=$!
    sleep 0.5
    micro=$(bench "$SOCKSIP:18182" "$mpid" --bulk-mib "$MIB" --conns 0 --concurrent "$CONCURRENT" --each-kib "$EACH_KIB")
    kill "$mpid" 2>/dev/null
  fi

  # The plain session: the gateway sends, the client counts.
  $XG "$bin/mpq-gateway" --quiet --mode source --listen "$GWIP:4434" \
    --cert "$work/chain.pem" --key "$work/pki/leaf_ec.key" > "$d/src.out" 2> "$d/src.err" &
  own+=($!)
  local plain=""
  if first "$d/src.out" '"listening"' > /dev/null; then
    local cargs=()
    [ -n "$IFACES" ] && cargs=(--ifaces "$IFACES" --create-paths)
    plain=$(timeout 300 $XC "$bin/mpq-client" --quiet --gw "$GWIP:4434" --server-name gw.test \
      --ca "$work/pki/ca.pem" "${cargs[@]}" --mode source --bytes "${MIB}MiB" 2>/dev/null | tail -1)
  fi
  local ceiling=""
  [ -n "$LINKS" ] && ceiling=$(python3 "$root/scripts/format_ceiling.py" $((MIB << 20)) $LINKS)

  python3 - "$label" "$MIB" "$LINKS" "$acc" "$direct" "$micro" "$plain" "$ceiling" <<'PY'
import json, sys
label, mib, links, acc, direct, micro, plain, ceiling = sys.argv[1:9]
def j(t):
    try:
        return json.loads(t)
    except ValueError:
        return None
acc, direct, micro, plain, ceiling = map(j, (acc, direct, micro, plain, ceiling))
mbit = lambda r: r["bulk_MiB_per_s"] * 8 * 1.048576 if r else None
fmt = lambda v, unit="Mbit/s": "%8.1f %s" % (v, unit) if v is not None else "       - (did not run)"
print(f"  bulk download, {mib} MiB, one connection:")
for name, r in (("accelerated (core-harness, Bonding)", acc), ("socks5-direct", direct),
                ("microsocks", micro)):
    extra = f"  failures {r['failures']}" if r and r.get("failures") else ""
    print(f"    {name:38s} {fmt(mbit(r))}{extra}")
ref = []
if plain and plain.get("ok"):
    print(f"    {'plain session (mpq-client --mode source)':38s} {fmt(plain['goodput_mbps'])}")
    ref.append(("the plain session", plain["goodput_mbps"]))
if ceiling:
    rates = [float(t) for t in links.split()]
    top = ceiling["ceiling"] * sum(rates)
    print(f"    {'format ceiling of the links':38s} {fmt(top)}  ({ceiling['ceiling']:.4f} of {sum(rates):g} Mbit/s)")
    ref.append(("the format ceiling", top))
for what, v in ref:
    if acc and v:
        print(f"    accelerated / {what}: {mbit(acc) / v:.3f}")
print("  new connections per second:")
for name, r in (("accelerated (streams on the pooled session)", acc), ("socks5-direct", direct)):
    print(f"    {name:44s} {fmt(r['conns_per_s'] if r else None, 'conn/s')}")
if acc and direct and direct["conns_per_s"]:
    print(f"    accelerated / socks5-direct: {acc['conns_per_s'] / direct['conns_per_s']:.3f}")
print(f"  per idle connection ({acc['concurrent'] if acc else '-'} open at once):")
for name, r in (("accelerated", acc), ("socks5-direct", direct), ("microsocks", micro)):
    if not r:
        print(f"    {name:14s} - (did not run)")
        continue
    rss, ks = r["idle_KiB_per_conn"], r["idle_kernel_stack_KiB_per_conn"]
    # The measured kernel-stack share comes from a system-wide counter that other processes
    # move too; the threads at 16 KiB each (x86-64's kernel stack) is the steadier figure.
    ks16 = 16 * r["idle_threads_per_conn"]
    print(f"    {name:14s} resident {rss:6.1f} KiB + kernel stacks {ks:5.1f} KiB = {rss + ks:6.1f} KiB"
          f"  (threads x 16 KiB: {rss + ks16:6.1f} KiB; {r['idle_threads_per_conn']:.2f} threads"
          f" per connection, peak RSS {r['rss_peak_KiB']} KiB)")
PY
}
export -f setting

for w in $where; do
  case $w in
    loopback)
      XC="" XG="" GWIP=127.0.0.1 SOCKSIP=127.0.0.1 IFACES="" MIB=$LOOP_MIB LINKS="" \
        taskset -c 2-7 bash -c 'setting loopback'
      ;;
    netns)
      if ! bash "$root/tests/netns/netns.sh" --check 2>/dev/null; then
        echo "== netns: namespaces cannot be made here (needs root): left out"
        continue
      fi
      set -- $RATES
      taskset -c 2-7 bash "$root/tests/netns/netns.sh" --links 2 --rate "1:${1}mbit:${1}mbit" --rate "2:${2}mbit:${2}mbit" -- \
        bash -c 'XC="ip netns exec $NS_CLIENT" XG="ip netns exec $NS_GW" GWIP=$GW_ADDR_1 \
          SOCKSIP=$GW_ADDR_1 IFACES=c1,c2 MIB=$NS_MIB LINKS="$RATES" setting "netns-2-links"'
      ;;
    *) echo "bench_core: unknown setting $w" ;;
  esac
done
