#!/usr/bin/env python3
"""Datagram flows end to end: mpq-client's datagram workload against mpq-gateway's echo on
loopback, directly and through linkem with loss, reordering and duplication, and a gateway
that names peer flow IDs the client never opened.

Every message carries its own hash (checked by the client), so a message delivered partly or
mixed from two messages counts as corrupted; the figures are the client's JSON.

Usage: datagram_e2e.py BIN_DIR PKI_DIR [CASE ...]
"""
import functools
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile

from gateway import Gateway as GatewayProcess, sanitizer_clean
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
ONLY = set(sys.argv[3:])
SANITIZER = os.environ.get("SESSION_E2E_SANITIZER", "")
SCALE = 5 if SANITIZER else 1
# Messages per second per flow for the long-message cases; a sanitized build keeps up with less.
RATE = str(100 // SCALE)
GW = os.path.join(BIN, "mpq-gateway")
CL = os.path.join(BIN, "mpq-client")
LINKEM = os.path.join(BIN, "linkem")
TMP = tempfile.mkdtemp(prefix="datagram-e2e-")
CHAIN = write_chain(PKI, TMP)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


Gateway = functools.partial(GatewayProcess, GW, PKI, CHAIN, "--quiet", check=check)


class Linkem:
    """A relay from a free loopback port to the gateway, with the given link options."""

    def __init__(self, target, *opts):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.p = subprocess.Popen([LINKEM, "--listen", "127.0.0.1:%d" % self.port, "--target",
                                   target, "--duration", "120s", "--seed", "11", *opts],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addr = "127.0.0.1:%d" % self.port

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=10)
        lines = out.strip().splitlines()
        return json.loads(lines[-1]) if lines else {}


def client(addr, *args, timeout=120):
    r = subprocess.run([CL, "--quiet", "--gw", addr, "--server-name", "gw.test", "--ca",
                        os.path.join(PKI, "ca.pem"), "--streams", "0", *args],
                       capture_output=True, text=True, timeout=timeout)
    sanitizer_clean(check, r.stderr, "client")
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    return (json.loads(lines[-1]) if lines else {}), r


def summary(d):
    return "sent %d delivered %d lost %d duplicated %d corrupted %d owd %s" % (
        d["sent"], d["delivered"], d["lost"], d["duplicated"], d["corrupted"], d["owd_ms"])


def echo_figures(what, *args):
    """The client's datagram figures against a fresh echo gateway; None (and a failure) when
    the client failed."""
    gw = Gateway()
    try:
        j, r = client(gw.addr, *args)
    finally:
        gw.stop()
    d = j.get("datagrams")
    check(d is not None and j.get("ok"), "%s: client failed: %s %s" % (what, j, r.stderr[-2000:]))
    if d:
        print(what + ":", summary(d), flush=True)
    return d


def case_sizes():
    """Every size around the fragment boundaries and up to the limit comes back whole."""
    d = echo_figures("sizes", "--flows", "3", "--msgs", str(300 // SCALE), "--msg-size",
                     "40,1300,1301,2600,2601,40000,66300", "--rate", RATE)
    if not d:
        return
    check(d["corrupted"] == 0 and d["duplicated"] == 0, "sizes: corrupted or duplicated")
    # Loopback drops only what the host's socket buffers cannot hold.
    check(d["delivered"] >= 0.8 * d["sent"], "sizes: too few delivered: " + summary(d))
    check(len(d["flows"]) == 3 and [f["flow"] for f in d["flows"]] == [1, 3, 5],
          "sizes: own flow IDs are 1, 3, 5")


def case_enhanced():
    """Timestamped messages pass the flows' release queues, driven by the session timer."""
    d = echo_figures("enhanced", "--flows", "2", "--msgs", str(200 // SCALE), "--msg-size",
                     "1200,2600", "--rate", "200", "--enhanced", "--jitter-ms", "5")
    if not d:
        return
    check(d["corrupted"] == 0 and d["duplicated"] == 0, "enhanced: corrupted or duplicated")
    check(d["delivered"] >= 0.9 * d["sent"], "enhanced: too few delivered: " + summary(d))


def case_lossy_link():
    """Loss, reordering and duplication: a message missing a fragment is lost, never delivered
    in part; duplicates never reach the application."""
    gw = Gateway()
    link = Linkem(gw.addr, "--loss", "0.02", "--reorder", "0.1", "--reorder-delay-ms", "3",
                  "--dup", "0.05")
    counters = {}
    try:
        j, r = client(link.addr, "--flows", "2", "--msgs", str(400 // SCALE), "--msg-size",
                      "1300,2600,13000,66300", "--rate", RATE, "--drain", "3s")
    finally:
        counters = link.stop()
        gw.stop()
    d = j.get("datagrams")
    check(d is not None, "lossy: no figures: %s %s" % (j, r.stderr[-2000:]))
    if not d:
        return
    print("lossy link:", summary(d), "linkem:", counters, flush=True)
    check(d["corrupted"] == 0, "lossy: a partial or mixed message was delivered")
    check(d["duplicated"] == 0, "lossy: a duplicate reached the application")
    check(d["lost"] > 0, "lossy: 2 % loss each way on 51-fragment messages must lose some")
    check(d["delivered"] > 0.3 * d["sent"], "lossy: too few delivered: " + summary(d))


def case_peer_flow_cap():
    """A peer naming flow IDs the client never opened cannot make it hold more than 256 peer
    flows: the session closes with the cap's error and memory stays small."""
    for mode in ("rising", "high"):
        gw = Gateway("--mode", "sink", "--fault-flow-ids", mode)
        try:
            j, r = client(gw.addr, "--hold", "10s")
        finally:
            gw.stop()
        err = j.get("close_error", "")
        print("peer flow cap (%s): close_error %r, peak RSS %s KiB" % (mode, err,
              j.get("max_rss_kb")), flush=True)
        check(r.returncode == 1, "cap %s: the client must fail" % mode)
        check(err.startswith("TooManyOpenStreams: peer datagram flow") and
              err.endswith("the limit is 256"), "cap %s: close error %r" % (mode, err))
        if mode == "rising":
            check("would make 257 open peer flows" in err, "cap rising: %r" % err)
        check(0 < j.get("max_rss_kb", 0) < 256 * 1024, "cap %s: peak RSS %s KiB" % (mode,
              j.get("max_rss_kb")))


CASES = {"sizes": case_sizes, "enhanced": case_enhanced, "lossy-link": case_lossy_link, "peer-flow-cap": case_peer_flow_cap}
for name, fn in CASES.items():
    if ONLY and name not in ONLY:
        continue
    if name == "lossy-link" and not os.path.exists(LINKEM):
        print("skip lossy-link: no linkem", flush=True)
        continue
    fn()
print("FAILED: %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
