#!/usr/bin/env python3
"""Which path of a local-IP group is enabled, on loopback: one local socket ("default") and two
gateway addresses (127.0.0.1 and 127.0.0.2), so both paths share one group and only one may be
enabled. The enabling decision multiplies each path's smoothed RTT by its gateway address's
weight (--weight); the path with the strictly lower product wins.

- A weight of 0.01 on either address makes the path to that address the enabled one; the
  other stays a candidate. The client logs the decision's lines.
- Weights 0.01 and 0.9: taken as fractions the first wins. Cut to whole numbers both would
  count as 0, neither would be below the other, and no path would ever be enabled.
Usage: path_enable_e2e.py BIN PKI
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import Gateway, no_sanitizer_report, setup  # noqa: E402

PKI, GW, CL, CHAIN, check = setup("path-enable-")


def run(weights):
    """weights: index of the gateway address -> weight. Returns the paths by remote address."""
    gw = Gateway(GW, PKI, CHAIN, listen=("127.0.0.1:0", "127.0.0.2:0"))
    addrs = gw.addrs
    try:
        args = [a for addr in addrs for a in ("--gw", addr)]
        for i, w in weights.items():
            args += ["--weight", f"{addrs[i]}={w}"]
        cl = subprocess.run([CL, *args, "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"),
                             "--ifaces", "default", "--create-paths", "--bytes", "64KiB", "--hold", "2s"],
                            capture_output=True, text=True, timeout=120)
    finally:
        gw.stop(timeout=60, hang_raises=True)
    no_sanitizer_report(check, "gateway", gw.stderr)
    no_sanitizer_report(check, "client", cl.stderr)
    lines = [json.loads(l) for l in cl.stdout.splitlines() if l.startswith("{")]
    res = lines[-1] if lines else {}
    paths = {p["remote"]: p for p in res.get("paths", []) if p["id"] != 0}
    return addrs, cl, res, paths


for light in (0, 1):
    addrs, cl, res, paths = run({light: 0.01})
    name = f"weight 0.01 on {addrs[light]}"
    check(res.get("ok") is True, f"{name}: equal hashes and a clean end")
    states = {a: paths.get(a, {}).get("state") for a in addrs}
    check(states == {addrs[light]: 100, addrs[1 - light]: -2},
          f"{name}: the path to the weighted address is the enabled one: {states}")
    check(f"with remoteAddr:{addrs[light]} weight:0.01" in cl.stderr, f"{name}: the decision logs the weight")
    check(f"with remoteAddr:{addrs[light]} pathRTT:" in cl.stderr, f"{name}: the decision logs the RTT")

addrs, cl, res, paths = run({0: 0.01, 1: 0.9})
states = {a: paths.get(a, {}).get("state") for a in addrs}
check(states == {addrs[0]: 100, addrs[1]: -2}, f"weights 0.01 and 0.9 count as fractions: {states}")
check.exit()
