#!/usr/bin/env python3
"""IP sets against Python's ipaddress, and the domain matcher on a fixed table, through
rulecheck. Seeded; fails on any mismatch."""
import ipaddress
import json
import random
import subprocess
import sys
import tempfile


def run(tool, cmd, lists, stdin):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(lists, f)
        f.flush()
        return subprocess.run([tool, cmd, f.name], input=stdin, capture_output=True,
                              check=False).stdout.decode().splitlines()


def ipsets(tool, rng):
    bad = cases = 0
    for _ in range(20):
        texts, nets = [], []
        for _ in range(rng.randrange(0, 60)):
            v6 = rng.random() < 0.4
            a = ipaddress.IPv6Address((0x20010db8 << 96) + rng.getrandbits(48)) if v6 else \
                ipaddress.IPv4Address((10 << 24) + rng.getrandbits(20))
            bits = rng.randrange(96, 129) if v6 else rng.randrange(8, 33)
            if rng.random() < 0.3:
                texts.append(str(a))
                nets.append(ipaddress.ip_network(a))
            else:
                texts.append("%s/%d" % (a, bits))  # host bits set on purpose
                nets.append(ipaddress.ip_network(texts[-1], strict=False))
        queries = []
        for _ in range(500):
            if nets and rng.random() < 0.7:
                n = rng.choice(nets)
                q = n.network_address + rng.randrange(min(n.num_addresses + 2, 1 << 24))
                q = q if q.max_prefixlen != 32 or int(q) < (1 << 32) else n.network_address
            else:
                q = ipaddress.IPv4Address((10 << 24) + rng.getrandbits(20))
            qt = str(q)
            if q.version == 4 and rng.random() < 0.1:
                qt = "::ffff:" + qt  # 16 bytes: never an IPv4 entry
            queries.append(qt)
        got = run(tool, "ipset", texts, ("\n".join(queries) + "\n").encode())
        for qt, g in zip(queries, got):
            a = ipaddress.ip_address(qt)
            want = any(a.version == n.version and a in n for n in nets)
            cases += 1
            if (g == "1") != want:
                bad += 1
                print("ipset mismatch", qt, g)
        bad += len(got) != len(queries)
    bad_text = run(tool, "ipset", ["10.0.0.0/8", "nonsense"], b"")
    if bad_text != ["error: invalid CIDR address: nonsense"]:
        bad += 1
        print("bad text gave", bad_text)
    return cases, bad


def domains(tool):
    lists = {"domains": ["exact.test", "\u4f8b.\u6d4b\u8bd5"], "suffixes": ["q.r", ".s.t"]}
    table = {"q.r": 1, "p.q.r": 1, "r.p.q.r": 1, ".q.r": 1, "pq.r": 0, "r": 0, "P.Q.R": 0,
             "x.s.t": 1, "s.t": 0, "exact.test": 1, "a.exact.test": 0,
             "\u4f8b.\u6d4b\u8bd5": 1, "x.\u4f8b.\u6d4b\u8bd5": 0}
    names = list(table)
    got = run(tool, "domain", lists, ("\n".join(names) + "\n").encode())
    bad = sum(1 for n, g in zip(names, got) if int(g) != table[n]) + (len(got) != len(names))
    return len(names), bad


def main():
    tool = sys.argv[1]
    c1, b1 = ipsets(tool, random.Random(7))
    c2, b2 = domains(tool)
    print("ipset: %d cases, %d mismatches; domain: %d cases, %d mismatches" % (c1, b1, c2, b2))
    return 1 if b1 or b2 else 0


if __name__ == "__main__":
    sys.exit(main())
