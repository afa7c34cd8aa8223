#!/usr/bin/env python3
"""mpq-client --samples against mpq-gateway on loopback: one JSON line per statistics sample,
one a second while the session lives, then exactly one more with the close flag; the per-period
deltas add up to the path's totals and cover the bytes the streams moved.

Usage: samples_e2e.py BIN_DIR PKI_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from gateway import Gateway
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="samples-e2e-")
CHAIN = write_chain(PKI, TMP)
HOLD_S = 3.5
BYTES = 1 << 20
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


gw = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, CHAIN)
try:
    addr = gw.addr
    path = os.path.join(TMP, "samples.jsonl")
    t0 = time.time()
    cl = subprocess.run([os.path.join(BIN, "mpq-client"), "--gw", addr, "--server-name", "gw.test",
                         "--ca", os.path.join(PKI, "ca.pem"), "--bytes", str(BYTES),
                         "--hold", "%gs" % HOLD_S, "--samples", path, "--quiet"],
                        capture_output=True, text=True, timeout=60)
    elapsed = time.time() - t0
    check(cl.returncode == 0, "client failed: " + cl.stderr[-2000:])
    with open(path) as f:
        samples = [json.loads(line) for line in f]
finally:
    gw.stop()

print("samples:", len(samples), "over %.2fs" % elapsed)
check(len(samples) >= 2, "at least one periodic sample and the final one")
if samples:
    periodic, last = samples[:-1], samples[-1]
    check(last["CloseFlag"] is True, "the last sample carries the close flag")
    check(all(s["CloseFlag"] is False for s in periodic), "only the last one has the close flag")
    # One a second from the start of the loop, which comes after the dial.
    check(int(HOLD_S) <= len(periodic) <= int(elapsed) + 1,
          "%d periodic samples in %.2fs" % (len(periodic), elapsed))
    cols = [s["ColTime"] for s in samples]
    check(all(0 <= b - a <= 2 for a, b in zip(cols, cols[1:])), "collection times %s" % cols)
    check(int(t0) <= cols[0] and cols[-1] <= int(t0 + elapsed) + 1, "collection times in the run")
    check(len({s["SessionID"] for s in samples}) == 1, "one session")
    tx = rx = 0
    for s in samples:
        p = s["PathSamples"].get("0")
        check(p is not None and list(s["PathSamples"]) == ["0"], "path 0 only: %s" % s)
        if p is None:
            continue
        tx += p["TxBytes"]
        rx += p["RxBytes"]
        check(p["TotalTxBytes"] == tx and p["TotalRxBytes"] == rx, "deltas add up to the totals")
        # Milliseconds: a loaded sanitizer run reaches a few hundred on loopback, never seconds.
        check(0 <= p["Lost"] <= 1 and 0 <= p["RTT"] < 2000, "loss %s rtt %s" % (p["Lost"], p["RTT"]))
        check(p["Dst"] == addr and int(p["Src"].rsplit(":", 1)[1]) > 0,
              "addresses %s %s" % (p["Src"], p["Dst"]))
        check(p["State"] == 100, "state %s" % p["State"])
        # The path counts a packet when it is packed, the session when its writer wrote it: the
        # period's packets may still wait in the writer's queue.
        check(p["TotalTxBytes"] <= s["TotalTxBytes"] + p["TxBytes"],
              "path bytes %d within the session's %d and the period's %d still queued"
              % (p["TotalTxBytes"], s["TotalTxBytes"], p["TxBytes"]))
    # The echoed MiB went both ways, in packets that carry headers besides.
    check(tx > BYTES and rx > BYTES, "tx %d rx %d cover %d bytes each way" % (tx, rx, BYTES))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("ok")
