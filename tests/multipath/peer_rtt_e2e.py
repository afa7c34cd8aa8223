#!/usr/bin/env python3
"""The gateway's view of a path (PATHS RTTs) moving the client's path state, on loopback.

The client pairs its one local socket ("default") with every gateway address and, in full
mesh, enables every pair. The gateway reports chosen RTTs for one path at set times; the
client's per-interval trace shows the path's state after each report.

- Three gateway addresses (four enabled paths, path 0 included) and two (three enabled):
  an RTT above 1800 s demotes the path to 60, one in 600-1800 s to 30, and one below 600 s
  brings it back to 100.
- One gateway address (two enabled paths): the demotion is refused, the path stays at 100 and
  the client logs "DO NOTHING!!!".
Usage: peer_rtt_e2e.py BIN PKI
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import Gateway, setup  # noqa: E402

PKI, GW, CL, CHAIN, check = setup("peer-rtt-")


def run(n_addrs, reports, pid, hold="6s"):
    # The report times count from when the gateway has the path in use: the client enables it
    # only after its pings, which on a busy machine can take past the first report. The hold
    # leaves room for such a late start.
    gw_args = [a for r in reports for a in ("--report-paths", r)] + ["--faults-from-path", str(pid)]
    gw = Gateway(GW, PKI, CHAIN, *gw_args, listen=[f"127.0.0.{k + 1}:0" for k in range(n_addrs)])
    try:
        gws = [a for addr in gw.addrs for a in ("--gw", addr)]
        cl = subprocess.run([CL, *gws, "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"),
                             "--ifaces", "default", "--create-paths", "--fullmesh", "--bytes", "16KiB",
                             "--hold", hold, "--progress-ms", "50"],
                            capture_output=True, text=True, timeout=60)
    finally:
        gw.stop(hang_raises=True)
    lines = [json.loads(l) for l in cl.stdout.splitlines() if l.startswith("{")]
    trace = [l for l in lines if l.get("progress")]
    result = [l for l in lines if "ok" in l]
    return cl, (result[-1] if result else {}), trace


def states(trace, pid):
    out = []
    for s in trace:
        for p in s["paths"]:
            if p["id"] == pid and (not out or out[-1] != p["state"]):
                out.append(p["state"])
    return out


def contains_in_order(seq, want):
    it = iter(seq)
    return all(any(x == w for x in it) for w in want)


REPORTS = ["3=3600s@1500ms", "3=50ms@2100ms", "3=1000s@2700ms", "3=50ms@3300ms"]
for n in (3, 2):
    cl, res, trace = run(n, REPORTS, 3)
    seq = states(trace, 3)
    clean = cl.returncode == 0 and res.get("ok") is True
    check(clean, f"{n} addresses: the session ends cleanly" + ("" if clean else ": " + cl.stderr[-600:]))
    enabled = {p["id"] for s in trace for p in s["paths"] if p["state"] == 100}
    check(len(enabled) == n + 1, f"{n} addresses: {n + 1} paths were enabled: {sorted(enabled)}")
    check(contains_in_order(seq, [100, 60, 100, 30, 100]),
          f"{n} addresses: path 3 went 100, 60, back, 30, back: {seq}")
    check(seq[-1:] == [100], f"{n} addresses: path 3 ends at 100: {seq}")
    check("PathID 3" in cl.stderr and "Received potentiallyFailed" in cl.stderr
          and "Received highLossRate" in cl.stderr, f"{n} addresses: the client logged both demotions")

cl, res, trace = run(1, ["1=3600s@1500ms", "1=1000s@2000ms"], 1, hold="5s")
seq = states(trace, 1)
check(cl.returncode == 0 and res.get("ok") is True, "1 address: the session ends cleanly")
check(seq and seq[-1] == 100 and 60 not in seq and 30 not in seq,
      f"1 address: path 1 is never demoted: {seq}")
refused = [l for l in cl.stderr.splitlines() if "DO NOTHING!!!" in l and "PathID 1 " in l]
check(len(refused) >= 2, f"1 address: both demotions refused with \"DO NOTHING!!!\" ({len(refused)})")
check.exit()
