#!/usr/bin/env python3
"""The gateway's scripted path faults against mpq-client on loopback (one path).

- PATHS naming path 0 (3600 s) and an unknown path: path 0 is never demoted by the peer's
  view, the unknown ID is passed over, and the session carries on to a clean end.
- CLOSE_PATH for path 0: the client closes its only path, and the session, left without a
  path, still ends by its idle time-out instead of hanging.
Usage: path_faults_e2e.py BIN PKI
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import Gateway, setup  # noqa: E402

PKI, GW, CL, CHAIN, check = setup("path-faults-")


def run(gw_args, cl_args):
    gw = Gateway(GW, PKI, CHAIN, *gw_args)
    try:
        t0 = time.monotonic()
        cl = subprocess.run([CL, "--gw", gw.addr, "--server-name", "gw.test", "--ca",
                             os.path.join(PKI, "ca.pem"), "--bytes", "16KiB", *cl_args],
                            capture_output=True, text=True, timeout=60)
        elapsed = time.monotonic() - t0
    finally:
        gw.stop(hang_raises=True)
    events = gw.events()
    result = json.loads(cl.stdout.strip().splitlines()[-1]) if cl.stdout.strip() else {}
    return cl, result, events, elapsed


cl, res, ev, _ = run(["--report-paths", "0=3600s,7=50ms", "--report-after", "200ms"],
                     ["--hold", "1s"])
check(any(e.get("event") == "report_paths" and e.get("detail") == "0=1h0m0s,7=50ms" for e in ev),
      "the gateway sent the PATHS frame")
check("PathID 0 Received PathsFrame: 2" in cl.stderr, "the client read the PATHS frame")
check(cl.returncode == 0 and res.get("ok") is True and res.get("close_error") == "",
      "path 0 is not demoted and the session ends cleanly: " + cl.stderr[-400:])

cl, res, ev, elapsed = run(["--close-path-after", "0:300ms", "--idle", "2s"], ["--hold", "5s"])
check(any(e.get("event") == "close_path" and e.get("detail") == "0" for e in ev),
      "the gateway sent CLOSE_PATH for path 0")
check("Close PathID 0" in cl.stderr, "the client closed path 0")
check(cl.returncode == 1 and "No recent network activity." in res.get("close_error", ""),
      "without a path the session ends by its idle time-out: " + json.dumps(res))
# Without the idle time-out the stream would wait for ever (the run's 60 s limit). The client's
# own clock leaves out process start-up, which a loaded sanitizer run stretches by seconds.
check(res.get("seconds", 99) < 8,
      "it ends by the 2 s idle time, not by the run's limit (%.1f s in the client, %.1f s in all)"
      % (res.get("seconds", 99), elapsed))
check.exit()
