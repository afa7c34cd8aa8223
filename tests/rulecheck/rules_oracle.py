#!/usr/bin/env python3
"""Rule tables against a model built on Python's ipaddress: random tables and flows with a
fixed seed; prints the case count and the mismatches, fails on any mismatch."""
import ipaddress
import json
import random
import subprocess
import sys

ACTIONS = ["Global", "Direct", "Bonding", "FastSwitching", "Redundant"]


def norm_ip(t):
    if "/" in t:
        return t
    return t + ("/128" if ":" in t else "/32")


def norm_port(t):
    return t if "-" in t else t + "-" + t


def port_range(t):
    if t == "":
        return (0, 0), None
    if "-" not in t:
        v = int(t)
        return (v, v), None
    a, b = t.split("-")
    return (int(a), int(b)), None


def valid(r):
    s, e = r
    return s != 0 and e != 0 and e != 65535 and e >= s


def compile_key(k):
    """(key, error text) as the engine gives them."""
    key = {"proto": {"TCP": 6, "UDP": 17}.get(k["Proto"], 0)}
    for side, name in (("Src", "sport"), ("Dst", "dport")):
        t = k[side + "PortRange"]
        r, _ = port_range(t)
        if t and not valid(r):
            return None, name + " range is invalid"
        key[side + "Range"] = r
    for side, name in (("Src", "src"), ("Dst", "dst")):
        t = k[side + "IPCIDR"]
        if not t:
            key[side + "Net"] = None
            continue
        try:
            key[side + "Net"] = ipaddress.ip_network(norm_ip(t), strict=False)
        except ValueError:
            return None, "parse %s ip err: invalid CIDR address: %s" % (name, norm_ip(t))
    return key, ""


def same(a, b):
    return (a["Priority"] == b["Priority"] and a["Proto"] == b["Proto"]
            and all(norm_ip(a[f]) == norm_ip(b[f]) for f in ("SrcIPCIDR", "DstIPCIDR"))
            and all(norm_port(a[f]) == norm_port(b[f]) for f in ("SrcPortRange", "DstPortRange")))


def build(rules):
    tables = {0: [], 1: []}
    err = ""
    for r in rules:
        key, e = compile_key(r)
        if key is None:
            return tables, False, e
        t = tables[r["Type"]]
        if any(same(x[0], r) for x in t):
            err = "rule exists"
            continue
        pos = next((i for i, x in enumerate(t) if x[0]["Priority"] > r["Priority"]), len(t))
        t.insert(pos, (r, key))
    return tables, True, err


def addr(text):
    if not text:
        return None
    a = ipaddress.ip_address(text)
    if a.version == 6 and a.ipv4_mapped is not None:
        return a.ipv4_mapped
    return a


def in_net(net, a):
    return a.version == net.version and a in net


def matches(key, f):
    src = addr(f["sourceIP"])
    if key["SrcNet"] is not None and src is not None and not in_net(key["SrcNet"], src):
        return False
    if key["DstNet"] is not None and f["destinationIP"]:
        if f["dstType"] == 3 or not in_net(key["DstNet"], addr(f["destinationIP"])):
            return False
    if f["protocol"] and key["proto"] and f["protocol"] != key["proto"]:
        return False
    for side, port in (("Src", f["sourcePort"]), ("Dst", f["destinationPort"])):
        s, e = key[side + "Range"]
        if port and s and e and not (s <= port <= e):
            return False
    return True


def rand_net(rng, v6):
    if v6:
        base = ipaddress.IPv6Address(rng.choice([0x20010db8 << 96, 0xfd00 << 112, 1]) + rng.getrandbits(40))
        return base, rng.choice([0, 16, 32, 48, 64, 100, 120, 127, 128])
    base = ipaddress.IPv4Address(rng.choice([10 << 24, 192 << 24 | 168 << 16, 172 << 24 | 16 << 16]) + rng.getrandbits(16))
    return base, rng.choice([0, 8, 12, 16, 20, 24, 28, 31, 32])


def rand_cidr(rng):
    c = rng.random()
    if c < 0.35:
        return ""
    base, bits = rand_net(rng, rng.random() < 0.4)
    if c < 0.55:
        return str(base)  # a bare address: one host
    if c < 0.99:
        return "%s/%d" % (base, bits)
    return "300.1.2.3"


def rand_ports(rng):
    c = rng.random()
    if c < 0.5:
        return ""
    a = rng.choice([1, 53, 80, 443, 1000, 8000, 40000, 65534])
    if c < 0.7:
        return str(a)
    if c < 0.99:
        return "%d-%d" % (a, min(65534, a + rng.choice([0, 1, 10, 1000, 30000])))
    return rng.choice(["90-80", "0", "1-65535", "65535"])


def rand_rule(rng):
    return {"Type": rng.choice([0, 0, 0, 1]), "Priority": rng.choice([0, 1, 2, 3, 5, 10, 4294967295]),
            "SrcIPCIDR": rand_cidr(rng), "DstIPCIDR": rand_cidr(rng),
            "SrcPortRange": rand_ports(rng), "DstPortRange": rand_ports(rng),
            "Proto": rng.choice(["", "", "TCP", "UDP", "tcp", "ICMP"]), "Action": rng.randrange(-1, 7)}


def rand_addr(rng, rules):
    c = rng.random()
    if c < 0.1:
        return ""
    nets = [r[f] for r in rules for f in ("SrcIPCIDR", "DstIPCIDR") if r[f] and not r[f].startswith("300")]
    if nets and c < 0.8:
        n = ipaddress.ip_network(norm_ip(rng.choice(nets)), strict=False)
        a = n.network_address + rng.randrange(min(n.num_addresses, 1 << 20))
        if rng.random() < 0.05:
            a = a + 1 if a != n.broadcast_address else a
    else:
        base, _ = rand_net(rng, rng.random() < 0.4)
        a = base
    if a.version == 4 and rng.random() < 0.15:
        return "::ffff:" + str(a)  # the mapped form meets IPv4 networks
    return str(a)


def rand_flow(rng, rules):
    f = {"type": rng.choice([0, 0, 0, 1]), "sourceIP": rand_addr(rng, rules),
         "sourcePort": rng.choice([0, 53, 80, 443, 1000, 1001, 8000, 40000, 50000, 65535]),
         "destinationPort": rng.choice([0, 53, 80, 443, 1000, 1010, 8000, 40000, 65534]),
         "protocol": rng.choice([0, 6, 17])}
    if rng.random() < 0.1:
        f["dstType"], f["destinationIP"] = 3, "example.test"
    else:
        f["destinationIP"] = rand_addr(rng, rules)
        f["dstType"] = 4 if ":" in f["destinationIP"] else 1
    return f


def main():
    tool = sys.argv[1]
    rng = random.Random(12)
    lines, expect = [], []
    for _ in range(300):
        rules = [rand_rule(rng) for _ in range(rng.randrange(0, 25))]
        tables, ok, err = build(rules)
        lines.append(json.dumps({"rules": rules}))
        expect.append(("add", {"ok": ok, "err": err}))
        for _ in range(40):
            f = rand_flow(rng, rules)
            want = next((r for r, k in tables[0 if f["type"] == 0 else 1] if matches(k, f)), None)
            lines.append(json.dumps({"flow": f}))
            expect.append(("flow", f, want))
    out = subprocess.run([tool, "rules"], input="\n".join(lines) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == len(expect), (len(out), len(expect))
    bad = hits = 0
    for got, exp in zip(out, expect):
        got = json.loads(got)
        if exp[0] == "add":
            if got != exp[1]:
                bad += 1
                print("add mismatch", got, exp[1])
            continue
        want, m = exp[2], got["match"]
        hits += want is not None
        keys = ("Type", "Priority", "SrcIPCIDR", "DstIPCIDR", "SrcPortRange", "DstPortRange", "Proto")
        same_rule = (m is None and want is None) or (
            m is not None and want is not None and all(m[k] == want[k] for k in keys)
            and m["Action"] == (ACTIONS[want["Action"]] if 0 <= want["Action"] < 5 else "Unspec"))
        if not same_rule:
            bad += 1
            if bad < 10:
                print("flow mismatch", exp[1], "got", m, "want", want)
    flows = sum(1 for e in expect if e[0] == "flow")
    print("%d tables, %d flows (%d matched a rule), %d mismatches" % (300, flows, hits, bad))
    return 1 if bad or hits < flows // 5 else 0


if __name__ == "__main__":
    sys.exit(main())
