#!/usr/bin/env bash
# Two test hosts on one machine: a client namespace and a gateway namespace joined by N veth
# links. Link i has its own /24 in 198.18.0.0/15 (the benchmarking range, never routed
# outside): client 198.18.i.2 on interface c<i>, gateway 198.18.i.1 on g<i>. Policy routing in
# the client sends what leaves from 198.18.i.2 over link i, so each local address leaves through
# its own link as on a multi-homed host. Optional tbf rates shape each link and direction.
#
# The command runs in the root namespace with NS_CLIENT and NS_GW set (start programs with
# `ip netns exec "$NS_GW" ...`), LINKS set to N, and CLIENT_ADDR_<i>/GW_ADDR_<i>/CLIENT_IF_<i>
# /GW_IF_<i> for each link. Everything is removed on exit, also after a failure or a signal:
# processes left in the namespaces are ended, then the namespaces go (and their veths with them).
#
#   netns.sh [--links N] [--rate I:UP:DOWN]... [--prefix P] -- COMMAND [ARG]...
#   netns.sh --check        exit 0 when namespaces can be made here, 77 (skip) otherwise
#
# UP and DOWN are tc rates (e.g. 50mbit), or - for none; UP shapes client->gateway.
set -euo pipefail

skip() { echo "netns: skipped: $*" >&2; exit 77; }

can_run() {
  [ "$(id -u)" -eq 0 ] || skip "needs root"
  command -v ip >/dev/null || skip "needs ip (iproute2)"
  local probe="cvprobe$$"
  ip netns add "$probe" 2>/dev/null || skip "ip netns add is not permitted here"
  ip netns del "$probe"
}

links=2
prefix="cv$$"
declare -a rates=()
while (($#)); do
  case "$1" in
    --check) can_run; exit 0 ;;
    --links) links="$2"; shift 2 ;;
    --rate) rates+=("$2"); shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "netns: unknown argument $1" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "netns: no command given" >&2; exit 2; }
((links >= 1 && links <= 8)) || { echo "netns: --links takes 1 to 8" >&2; exit 2; }
can_run

NS_CLIENT="${prefix}c"
NS_GW="${prefix}g"

cleanup() {
  local ns pids
  for ns in "$NS_CLIENT" "$NS_GW"; do
    if ip netns list | grep -qw "$ns"; then
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -n "$pids" ] && kill $pids 2>/dev/null || true
    fi
  done
  sleep 0.2
  for ns in "$NS_CLIENT" "$NS_GW"; do
    if ip netns list | grep -qw "$ns"; then
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS_CLIENT"
ip netns add "$NS_GW"
inc() { ip netns exec "$NS_CLIENT" "$@"; }
ing() { ip netns exec "$NS_GW" "$@"; }
# No IPv6 autoconfiguration chatter: counters on a link then count only what the test sent.
for ns in "$NS_CLIENT" "$NS_GW"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip netns exec "$ns" ip link set lo up
done

shape() {  # ns dev rate
  [ "$3" = "-" ] && return 0
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "$3" burst 64kb latency 100ms
}

for ((i = 1; i <= links; i++)); do
  c="c$i"; g="g$i"
  ip link add "$c" netns "$NS_CLIENT" type veth peer name "$g" netns "$NS_GW"
  inc ip addr add "198.18.$i.2/24" dev "$c"
  ing ip addr add "198.18.$i.1/24" dev "$g"
  inc ip link set "$c" up
  ing ip link set "$g" up
  inc ip route add "198.18.$i.0/24" dev "$c" src "198.18.$i.2" table $((100 + i))
  inc ip route add default via "198.18.$i.1" dev "$c" table $((100 + i))
  inc ip rule add from "198.18.$i.2" table $((100 + i)) priority $((1000 + i))
  export "CLIENT_ADDR_$i=198.18.$i.2" "GW_ADDR_$i=198.18.$i.1" "CLIENT_IF_$i=$c" "GW_IF_$i=$g"
done
for r in "${rates[@]}"; do
  IFS=: read -r i up down <<<"$r"
  ((i >= 1 && i <= links)) || { echo "netns: --rate names link $i of $links" >&2; exit 2; }
  shape "$NS_CLIENT" "c$i" "$up"
  shape "$NS_GW" "g$i" "$down"
done

export NS_CLIENT NS_GW LINKS="$links"
set +e
"$@"
status=$?
set -e
exit $status
