#!/usr/bin/env python3
"""The gateway's own redundant mode on loopback: a client with --sch-mode 255 asks for the
redundant run mode, and the gateway, configured with none, turns redundant when the client's
first extra path reaches it. Two gateway addresses (127.0.0.1, 127.0.0.2) over one local
socket in full mesh; the client waits for both paths before it opens its stream, so the
gateway's echo stream is made after the change and goes whole on both paths.

Checked: equal hashes; each extra path carries about the whole payload up (the client's
figures) and down (what the client got on it and what the gateway says it sent on it). Under
a sanitizer (the tsan label) any report fails the run.
Usage: redundant_gateway_e2e.py BIN PKI
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mp_e2e import Checks, chain_file, no_sanitizer_report  # noqa: E402

BIN, PKI = sys.argv[1], sys.argv[2]
SANITIZED = os.environ.get("SESSION_E2E_SANITIZER", "") not in ("", "none", "OFF")
BYTES = 1 << 20 if SANITIZED else 4 << 20
CHAIN = chain_file(PKI, "redundant-gw-")
check = Checks()

gw_log = open(CHAIN + ".gw.err", "w+")
gw = subprocess.Popen([os.path.join(BIN, "mpq-gateway"), "--listen", "127.0.0.1:0", "--listen", "127.0.0.2:0",
                       "--cert", CHAIN, "--key", os.path.join(PKI, "leaf_ec.key")],
                      stdout=subprocess.PIPE, stderr=gw_log, text=True)
try:
    addrs = json.loads(gw.stdout.readline())["addrs"]
    cl = subprocess.run([os.path.join(BIN, "mpq-client"), *[a for addr in addrs for a in ("--gw", addr)],
                         "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"), "--ifaces", "default",
                         "--create-paths", "--fullmesh", "--wait-paths", "2", "--sch-mode", "255",
                         "--bytes", str(BYTES)],
                        capture_output=True, text=True, timeout=240)
finally:
    gw.terminate()
    gw_out, _ = gw.communicate(timeout=60)
gw_log.seek(0)
no_sanitizer_report(check, "gateway", gw_log.read())
no_sanitizer_report(check, "client", cl.stderr)
lines = [json.loads(l) for l in cl.stdout.splitlines() if l.startswith("{")]
res = lines[-1] if lines else {}
check(cl.returncode == 0 and res.get("ok") is True,
      f"equal hashes and a clean end: {json.dumps(res.get('hashes', res.get('close_error')))}")
closed = [json.loads(l) for l in gw_out.splitlines() if '"session_closed"' in l]
gw_paths = {p["id"]: p for p in (closed[-1]["paths"] if closed else [])}
check(bool(closed), "the gateway reported the session's end")
paths = {p["id"]: p for p in res.get("paths", []) if p["id"] != 0}
check(sorted(paths) == [1, 3], f"paths 1 and 3 exist: {sorted(paths)}")
# Every write goes whole on each path; a copy that lags may skip the tail of a write the other
# path already got acknowledged. Without the gateway's redundant streams the two paths carry
# half of the echo each (about 0.5 x).
# A sanitizer slows the loops enough that one path's whole copy of a write can be acknowledged
# before the other path has sent its own; that copy then ends early, as it should (in either
# direction, and more so on a loaded machine). There each path must carry a real share, and the
# two together clearly more than one copy: a gateway that split the echo instead of copying it
# would give about 1.0 x in all.
EACH_MIN = 0.3 if SANITIZED else 0.8
SUM_MIN = 1.3
totals = {"upload": 0.0, "echo": 0.0, "sent": 0.0}
for pid, p in sorted(paths.items()):
    up, down = p["tx_bytes"] / BYTES, p["rx_bytes"] / BYTES
    sent = gw_paths.get(pid, {}).get("tx_bytes", 0) / BYTES
    totals["upload"] += up
    totals["echo"] += down
    totals["sent"] += sent
    check(up >= EACH_MIN, f"path {pid} carried the upload: {up:.2f} x")
    check(down >= EACH_MIN, f"path {pid} brought the echo back: {down:.2f} x")
    check(sent >= EACH_MIN, f"the gateway sent the echo on path {pid}: {sent:.2f} x")
for what, total in totals.items():
    check(total >= SUM_MIN, f"both paths together, {what}: {total:.2f} x")
check.exit()
