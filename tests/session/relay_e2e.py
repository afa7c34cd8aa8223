#!/usr/bin/env python3
"""The gateway's relay mode through a real loopback session: relaycheck opens a stream with a TCP
header to a local HTTP server and fetches a file byte for byte (SHA-256), exchanges framed UDP
datagrams with a local UDP echo over a stream and over a datagram flow (every reply with its true
source), and names a blocked target, which is refused before any dial while the session lives on.
The gateway's flow records (target, status, bytes) are checked in its events.

Usage: relay_e2e.py BIN_DIR PKI_DIR [MIB]
"""
import functools
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from gateway import failure_checks, relay_gateway, sanitizer_clean
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 8
TMP = tempfile.mkdtemp(prefix="relay-e2e-")
CHAIN = write_chain(PKI, TMP)
failures, check = failure_checks()

Gateway = relay_gateway(BIN, PKI, CHAIN, check)


def relaycheck(gw, *args):
    r = subprocess.run([os.path.join(BIN, "relaycheck"), "--gw", gw, "--server-name", "gw.test",
                        "--ca", os.path.join(PKI, "ca.pem"), *args],
                       capture_output=True, text=True, timeout=300)
    sanitizer_clean(check, r.stderr, "relaycheck")
    # The session's own log lines share stdout; the figures are the one JSON line.
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    return r.returncode, (json.loads(lines[-1]) if lines else {}), r.stderr + r.stdout


def main():
    blob = os.path.join(TMP, "blob")
    with open(blob, "wb") as f:
        f.write(os.urandom(MIB << 20))
    want = hashlib.sha256(open(blob, "rb").read()).hexdigest()

    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=TMP)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    web_port = web.server_address[1]

    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    echo_port = echo.getsockname()[1]

    def serve_echo():
        while True:
            try:
                data, src = echo.recvfrom(65536)
            except OSError:
                return
            echo.sendto(data, src)
    threading.Thread(target=serve_echo, daemon=True).start()

    gw = Gateway()
    try:
        # A raw HTTP/1.0 GET, so the server closes after the body.
        rc, out, err = relaycheck(gw.addr, "--tcp", f"127.0.0.1:{web_port}",
                                  "--send", "GET /blob HTTP/1.0\\nHost: relay.test\\n\\n", "--http-body")
        print("tcp:", json.dumps(out), flush=True)
        check(rc == 0 and out.get("ok"), f"TCP fetch: {out} {err}")
        check(out.get("bytes") == MIB << 20, "TCP fetch got the whole file")
        check(out.get("sha256") == want, "TCP fetch byte for byte (SHA-256)")

        for mode in ([], ["--datagram"]):
            rc, out, err = relaycheck(gw.addr, "--udp", f"127.0.0.1:{echo_port}", "--count",
                                      "50", *mode)
            print("udp:", json.dumps(out), flush=True)
            check(rc == 0 and out.get("ok"), f"UDP exchange {mode}: {out} {err}")

        rc, out, err = relaycheck(gw.addr, "--tcp", "10.0.0.1:80", "--send", "x")
        print("blocked:", json.dumps(out), flush=True)
        check(out.get("bytes") == 0, f"blocked target gave no bytes: {out} {err}")
    finally:
        gw.stop()
        web.shutdown()
        echo.close()
    events = gw.events()
    closed = [e for e in events if e.get("event") == "flow_closed"]
    print("flow records:", *[e["record"] for e in closed], sep="\n  ")
    check(any(f"dst=127.0.0.1:{web_port} status=1" in e["record"] for e in closed),
          "the TCP flow's record names its target")
    check(sum(f"dst=127.0.0.1:{echo_port}" in e["record"] for e in closed) == 2,
          "both UDP flows have records")
    check("blocked ip: [10 0 0 1]" in gw.stderr, "the blocked target is logged")
    check(not any("10.0.0.1" in e.get("dst", "") for e in events if e.get("event") == "flow_opened"),
          "no flow to the blocked target")
    check(any("domain=relay.test" in e["record"] for e in closed), "the HTTP host was sniffed")
    r = subprocess.run([os.path.join(BIN, "relaycheck"), "--help"], capture_output=True, text=True)
    check(r.returncode == 0, "--help exits 0")
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
