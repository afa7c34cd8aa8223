# Link outages for the namespace harness, sourced by the outage scripts.
#   link_outage LINK on|off drop|down
# drop: everything arriving on the link is dropped on both ends (ingress, so senders see no
# error, as on a dead radio link); down: the client's veth goes down, and coming back up
# restores the link's policy routes, which went with it.
link_outage() {
  local link=$1 onoff=$2 mode=$3 side ns dev
  if [ "$mode" = down ]; then
    if [ "$onoff" = on ]; then
      ip netns exec "$NS_CLIENT" ip link set "c$link" down
    else
      ip netns exec "$NS_CLIENT" ip link set "c$link" up
      ip netns exec "$NS_CLIENT" ip route replace "198.18.$link.0/24" dev "c$link" \
        src "198.18.$link.2" table $((100 + link))
      ip netns exec "$NS_CLIENT" ip route replace default via "198.18.$link.1" dev "c$link" \
        table $((100 + link))
    fi
    return
  fi
  for side in "$NS_CLIENT:c$link" "$NS_GW:g$link"; do
    ns=${side%%:*} dev=${side#*:}
    if [ "$onoff" = on ]; then
      ip netns exec "$ns" nft -f - <<NFT
table netdev outage$link {
  chain in {
    type filter hook ingress device "$dev" priority 0; policy drop;
  }
}
NFT
    else
      ip netns exec "$ns" nft delete table netdev "outage$link"
    fi
  done
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
