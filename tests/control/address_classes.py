#!/usr/bin/env python3
"""Counts the packets of tcpdump's text output (tcpdump -nn -r FILE) per address class and
fails (exit 1) when one has an address outside 127.0.0.0/8 and the test namespaces'
198.18.0.0/15; IPv6 loopback and link-local (multicast too) pass.
usage: address_classes.py PACKETS.txt
"""
import ipaddress, re, sys
allowed = [ipaddress.ip_network(n) for n in
           ("127.0.0.0/8", "198.18.0.0/15", "::1/128", "fe80::/10", "ff02::/16")]
names = {"127.0.0.0/8": "loopback 127.0.0.0/8", "198.18.0.0/15": "test namespaces 198.18.0.0/15",
         "::1/128": "IPv6 loopback", "fe80::/10": "IPv6 link-local",
         "ff02::/16": "IPv6 link-local multicast"}
counts, outside = {}, []
v4 = re.compile(r"(?<![\d.])(\d{1,3}(?:\.\d{1,3}){3})(?![\d])")
v6 = re.compile(r"IP6 ([0-9a-fA-F:]+)(?:\.\d+)? > ([0-9a-fA-F:]+)(?:\.\d+)?[:,]")
for line in open(sys.argv[1]):
    body = line.split(" ", 1)[1] if " " in line else line
    if " IP6 " in body:
        m = v6.search(body)
        addrs = list(m.groups()) if m else []
    else:
        # Skip the time stamp; IPv4 addresses (ports cut) of IP and ARP lines.
        addrs = [a for a in v4.findall(body.split(" ", 1)[1])
                 if all(int(x) < 256 for x in a.split("."))]
    if not addrs:
        counts["no address (other link-layer)"] = counts.get("no address (other link-layer)", 0) + 1
        continue
    klass = None
    for a in addrs:
        ip = ipaddress.ip_address(a)
        net = next((n for n in allowed if ip in n), None)
        if net is None:
            klass = "OUTSIDE"
            break
        klass = klass or names[str(net)]
    counts[klass] = counts.get(klass, 0) + 1
    if klass == "OUTSIDE":
        outside.append(line.rstrip())
print("packets seen per address class:")
for k in sorted(counts):
    print(f"  {k}: {counts[k]}")
if outside:
    print("offhost_traffic_netns: FAILED: packets with an address off the machine:")
    print("\n".join(outside[:20]))
    sys.exit(1)
if not counts:
    print("offhost_traffic_netns: FAILED: the captures hold no packet")
    sys.exit(1)
print("offhost_traffic_netns: OK")
