#!/usr/bin/env python3
"""Multipath on loopback: one local socket ("default") and two gateway addresses, 127.0.0.1 and
127.0.0.2, so both extra paths share one local-IP group.

- Without full mesh the group keeps one enabled path; the other stays a candidate.
- With full mesh both are enabled and both carry stream data.
Each run moves the payload with equal hashes. Built with a sanitizer (the tsan label), any
report of either program fails the run.
Usage: mp_tsan_e2e.py BIN PKI
"""
import collections
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import Gateway, no_sanitizer_report, setup  # noqa: E402

PKI, GW, CL, CHAIN, check = setup("mp-tsan-")
SANITIZED = os.environ.get("SESSION_E2E_SANITIZER", "") not in ("", "none", "OFF")
BYTES = "1MiB" if SANITIZED else "4MiB"


def run(extra):
    gw = Gateway(GW, PKI, CHAIN, listen=("127.0.0.1:0", "127.0.0.2:0"))
    try:
        gws = [a for addr in gw.addrs for a in ("--gw", addr)]
        cl = subprocess.run([CL, *gws, "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"),
                             "--ifaces", "default", "--create-paths", *extra, "--streams", "2",
                             "--bytes", BYTES, "--hold", "1s"],
                            capture_output=True, text=True, timeout=240)
    finally:
        gw.stop(timeout=60, hang_raises=True)
    no_sanitizer_report(check, "gateway", gw.stderr)
    no_sanitizer_report(check, "client", cl.stderr)
    # The gateway offers a candidate path for enabling once when the client first sends on it,
    # however many packets of that burst wait for the loop, and once more for each client PATHS
    # frame that lists the path as enabled (its "Signal Enable" line); the gateway's own PATHS
    # frames ask nothing of it. All but the first offer are refused, so refusals never outnumber
    # the PATHS frames' offers. The client sends a PATHS frame each time it enables a path, and
    # a packet batch may hold several, so no fixed count bounds them.
    refused = collections.Counter(re.findall(r"Enable PathID (\d+) ifName:\S* state:\d+ failed: path alreadly enabled", gw.stderr))
    offered = collections.Counter(re.findall(r"Signal Enable PathID (\d+) ", gw.stderr))
    check(all(n <= offered[p] for p, n in refused.items()),
          f"{extra}: the gateway refuses a path's enabling only for its PATHS frames' offers: "
          f"refused {dict(refused)}, offered by PATHS {dict(offered)}")
    lines = [json.loads(l) for l in cl.stdout.splitlines() if l.startswith("{")]
    return cl, (lines[-1] if lines else {})


for extra, name in (([], "group"), (["--fullmesh", "--wait-paths", "2"], "full mesh")):
    cl, res = run(extra)
    check(cl.returncode == 0 and res.get("ok") is True,
          f"{name}: equal hashes and a clean end: {json.dumps(res.get('hashes', res.get('close_error')))}")
    paths = {p["id"]: p for p in res.get("paths", []) if p["id"] != 0}
    check(sorted(paths) == [1, 3], f"{name}: paths 1 and 3 exist: {sorted(paths)}")
    enabled = sorted(i for i, p in paths.items() if p["state"] == 100)
    if extra:
        check(enabled == [1, 3], f"{name}: both paths enabled: {enabled}")
        check(all(p["tx_bytes"] > 64 * 1024 for p in paths.values()),
              f"{name}: both paths carried data: {[p['tx_bytes'] for p in paths.values()]}")
    else:
        check(len(enabled) == 1, f"{name}: one path of the group enabled: {enabled}")
        others = [p["state"] for i, p in paths.items() if i not in enabled]
        check(others == [-2], f"{name}: the other stays a candidate: {others}")
check.exit()
