#!/usr/bin/env python3
"""Prints, in one run, a bulk TCP download through the gateway's relay (relaycheck -> session ->
relay -> a local TCP source), the same size over the plain session (mpq-client --mode source)
and directly from the source: goodput and CPU seconds per GB of each end. Figures only.

Usage: relay_bench.py BIN_DIR PKI_DIR [MIB]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from gateway import Gateway
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 512
N = MIB << 20
TMP = tempfile.mkdtemp(prefix="relay-bench-")
CHAIN = write_chain(PKI, TMP)
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / TICK


def source_server():
    """A TCP source that writes N bytes to every connection, then closes."""
    srv = socket.create_server(("127.0.0.1", 0))
    chunk = os.urandom(1 << 20)

    def serve(c):
        with c:
            left = N
            while left > 0:
                c.sendall(chunk[:min(left, len(chunk))])
                left -= len(chunk)

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return srv


def client_json(args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    return json.loads(lines[-1]) if lines else {"error": r.stderr[-300:]}


def main():
    src = source_server()
    src_addr = "127.0.0.1:%d" % src.getsockname()[1]
    common = ["--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem")]
    rows = []

    # Direct from the source.
    t0, c0 = time.monotonic(), time.process_time()
    s = socket.create_connection(("127.0.0.1", src.getsockname()[1]))
    got = 0
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        got += len(d)
    secs = time.monotonic() - t0
    rows.append(("direct TCP", got, got * 8 / secs / 1e6, (time.process_time() - c0) / (got / 1e9),
                 None))

    gw = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, CHAIN, "--quiet", "--mode", "relay")
    try:
        g0 = cpu_of(gw.p.pid)
        out = client_json([os.path.join(BIN, "relaycheck"), "--gw", gw.addr, *common, "--tcp",
                           src_addr])
        g1 = cpu_of(gw.p.pid)
        b = out.get("bytes", 0)
        rows.append(("relay (session + gateway relay)", b, out.get("mbit_per_s", 0),
                     out.get("cpu_s_per_gb", 0), (g1 - g0) / (b / 1e9) if b else 0))
    finally:
        gw.stop()

    gw = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, CHAIN, "--quiet", "--mode", "source")
    try:
        g0 = cpu_of(gw.p.pid)
        t0 = time.monotonic()
        out = client_json([os.path.join(BIN, "mpq-client"), "--quiet", "--gw", gw.addr, *common,
                           "--mode", "source", "--streams", "1", "--bytes", str(N)])
        g1 = cpu_of(gw.p.pid)
        rows.append(("plain session (--mode source)", N, out.get("goodput_mbps", 0),
                     out.get("cpu_seconds_per_gb", 0), (g1 - g0) / (N / 1e9)))
    finally:
        gw.stop()
    src.close()

    print(f"{'road':34} {'bytes':>12} {'Mbit/s':>9} {'client CPU s/GB':>16} {'gateway CPU s/GB':>17}")
    for name, b, mbps, ccpu, gcpu in rows:
        g = f"{gcpu:17.2f}" if gcpu is not None else f"{'-':>17}"
        print(f"{name:34} {b:12d} {mbps:9.1f} {ccpu:16.2f} {g}")
    relay, plain = rows[1][2], rows[2][2]
    if plain:
        print(f"relay goodput / plain session goodput: {relay / plain:.2f}")


if __name__ == "__main__":
    main()
