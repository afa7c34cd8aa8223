#!/usr/bin/env python3
"""What follows the end of a path, and a gateway address learnt from the peer, on loopback.

- ADD_ADDRESS: the client dials 127.0.0.1 only; the gateway announces its 127.0.0.2 address,
  and the client makes a path to it and (full mesh) enables it.
- CLOSE_PATH: the gateway closes path 1; the client ends that path, tells the gateway with its
  own CLOSE_PATH (from what it received on the path), and the gateway ends its side too. The
  transfer still completes with equal hashes, and the client describes each enabled path to
  the gateway with a PATH_INFO, by which the gateway names the path; the gateway makes no
  second path 1 from late packets, as a closed ID is barred for 10 s.
Usage: path_cleanup_e2e.py BIN PKI
"""
import json
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import no_sanitizer_report, setup  # noqa: E402

PKI, GW, CL, CHAIN, check = setup("path-cleanup-")


def free_port(ip):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def run(gw_args, cl_args):
    port2 = free_port("127.0.0.2")
    gw_log = open(CHAIN + ".gw.err", "w+")
    gw = subprocess.Popen([GW, "--listen", "127.0.0.1:0", "--listen", f"127.0.0.2:{port2}", "--cert", CHAIN,
                           "--key", os.path.join(PKI, "leaf_ec.key"),
                           *[a.replace("PORT2", str(port2)) for a in gw_args]],
                          stdout=subprocess.PIPE, stderr=gw_log, text=True)
    try:
        addrs = json.loads(gw.stdout.readline())["addrs"]
        cl = subprocess.run([CL, "--gw", addrs[0], "--server-name", "gw.test", "--ca",
                             os.path.join(PKI, "ca.pem"), "--ifaces", "default", "--create-paths", "--fullmesh",
                             *cl_args], capture_output=True, text=True, timeout=60)
    finally:
        gw.terminate()
        out, _ = gw.communicate(timeout=30)
    gw_log.seek(0)
    gw_err = gw_log.read()
    no_sanitizer_report(check, "gateway", gw_err)
    no_sanitizer_report(check, "client", cl.stderr)
    lines = [json.loads(l) for l in cl.stdout.splitlines() if l.startswith("{")]
    return cl, (lines[-1] if lines else {}), out, gw_err


cl, res, gw_out, gw_err = run(["--add-address", "127.0.0.2:PORT2"], ["--bytes", "64KiB", "--hold", "2s"])
paths = {p["id"]: p for p in res.get("paths", [])}
check(res.get("ok") is True, "ADD_ADDRESS: the session ends cleanly")
check(3 in paths and paths[3]["remote"].startswith("127.0.0.2:"),
      f"ADD_ADDRESS: path 3 goes to the announced address: {[(i, p['remote']) for i, p in paths.items()]}")
check(paths.get(3, {}).get("state") == 100, "ADD_ADDRESS: the new path is enabled")
check("received PathInfoFrame: {PathID:3" in gw_err, "the gateway got the PATH_INFO of path 3")
# The gateway names a client's path by the interface the client's PATH_INFO gave.
info = re.search(r"PathID 3 ifName:(\S*) prioriy:\d+ redundant:\w+ received PathInfoFrame: "
                 r"\{PathID:3 Priority:\d+ LocalAddr:\S+ NIC:(\S+)\}", gw_err)
check(info is not None and info.group(1) == info.group(2) == paths.get(3, {}).get("nic"),
      f"the gateway names path 3 by the client's interface: {info.groups() if info else None}")

# The CLOSE_PATH the client answers with names what arrived on the path, so the gateway's
# comes once the path has carried packets: a sanitized client on two loaded cores may make
# path 1 only a second into the session. The hold outlasts it however quick the transfer.
cl, res, gw_out, gw_err = run(["--close-path-after", "1:3s"], ["--bytes", "4MiB", "--hold", "4s"])
check(res.get("ok") is True, "CLOSE_PATH: equal hashes and a clean end: " + json.dumps(res.get("close_error")))
check("GetClosePathFrame of PathID 1 ok" in cl.stderr, "the client queued its CLOSE_PATH for path 1")
check("clean unavailable PathID 1" in cl.stderr, "the client freed path 1")
check(1 not in {p["id"] for p in res.get("paths", [])}, "path 1 is gone from the client's table")
# Only a path that ends while the session runs is cleaned up.
check("start to clean unavailable PathID 1 " in gw_err, "the gateway ended its path 1 on the client's CLOSE_PATH")
# The closed ID stays barred for 10 s: late packets on it make no second path 1.
check(gw_err.count("create PathID 1 on ") == 1,
      f"the gateway made path 1 once: {gw_err.count('create PathID 1 on ')}")
check.exit()
