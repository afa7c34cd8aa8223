#!/usr/bin/env python3
"""The client core end to end on loopback: curl through core-harness's SOCKS5 listener, the
multipath session and mpq-gateway --mode relay to a local HTTP server, byte for byte, with a
name target (resolved by the gateway's LookupIP) and with an IP target; a Direct rule that
reaches its server without touching the gateway; a refused token that ends the harness after
exactly one attempt with the gateway's text; a name the gateway cannot resolve failing only its
own connection; the control channel answered by Go's net/rpc server through the gateway's
--control-upstream; and no credential in a debug-level log.

Usage: core_e2e.py BIN_DIR PKI_DIR [MIB]
"""
import collections
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
from gateway import failure_checks, relay_gateway, sanitizer_clean  # noqa: E402
from test_pki import write_chain  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import oracle_require  # noqa: E402

BIN, PKI = sys.argv[1], sys.argv[2]
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 4
TMP = tempfile.mkdtemp(prefix="core-e2e-")
CHAIN = write_chain(PKI, TMP)
failures, check = failure_checks()
Gateway = relay_gateway(BIN, PKI, CHAIN, check)
TOKEN = "c0re-T0KEN-s3cr3t"
CURL = shutil.which("curl")


class Harness:
    """core-harness with its stdout (log lines included) drained into self.lines."""

    def __init__(self, gw, *args):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.p = subprocess.Popen([os.path.join(BIN, "core-harness"), "--gateway", gw,
                                   "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"),
                                   *args],
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []
        self.ready = threading.Event()
        self.socks = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening "):
                self.socks = line.split()[1]
                self.ready.set()
            elif line.startswith("core-harness: start failed"):
                self.ready.set()
        self.ready.set()

    def wait_ready(self, timeout=60):
        self.ready.wait(timeout)
        return self.socks

    def stop(self, timeout=30):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            rc = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = self.p.wait()
        self.reader.join(10)
        self.err.seek(0)
        self.stderr = self.err.read()
        self.err.close()
        sanitizer_clean(check, self.stderr, "core-harness")
        return rc

    def text(self):
        return "\n".join(self.lines) + "\n" + getattr(self, "stderr", "")


def web_server(directory, host):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    web = http.server.ThreadingHTTPServer((host, 0), handler)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    return web


def curl(socks_flag, socks, url):
    r = subprocess.run([CURL, "-s", "--max-time", "120", socks_flag, socks, url],
                       capture_output=True, timeout=180)
    return r.returncode, hashlib.sha256(r.stdout).hexdigest(), len(r.stdout)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closing_hook(harnesses):
    """A session the controller closes ends the harness at the next pool dial: status 1, the
    reason as its last (fatal) log line, flushed before the end."""
    gw = Gateway("--control-token", TOKEN, "--close-after", "2s", "--close-reason",
                 "close session by controller")
    try:
        h = Harness(gw.addr, "--token", TOKEN, "--socks5", "127.0.0.1:0")
        harnesses.append(h)
        socks = h.wait_ready()
        check(socks is not None, "core-harness started against the closing gateway")
        if socks:
            deadline = time.monotonic() + 30
            # A heartbeat or a flow dials again after the close; a flow is sent to be sure.
            while h.p.poll() is None and time.monotonic() < deadline:
                subprocess.run([CURL, "-s", "--max-time", "2", "--socks5", socks,
                                "http://127.0.0.1:9/"], capture_output=True)
                time.sleep(0.5)
        rc = h.stop()
        check(rc == 1, f"the controller's close ends the harness with status 1, got {rc}")
        last = h.lines[-1] if h.lines else ""
        check("level=fatal" in last and "close session by controller" in last,
              f"the close reason is the last line, at fatal level: {last!r}")
    finally:
        gw.stop()


def show_config():
    """--show-config against a gateway of two addresses: the status record in its key order,
    laid out as Python's json.dumps with a tab indent lays it out."""
    gw = Gateway("--control-token", TOKEN, listen=("127.0.0.1:0", "127.0.0.1:0"))
    try:
        gws = ",".join(gw.addrs)
        r = subprocess.run([os.path.join(BIN, "core-harness"), "--gateway", gws, "--server-name",
                            "gw.test", "--ca", os.path.join(PKI, "ca.pem"), "--token", TOKEN,
                            "--ifaces", "lo:64", "--cc", "bbr", "--show-config",
                            "--log-level", "error"],
                           capture_output=True, text=True, timeout=60)
    finally:
        gw.stop()
    out = r.stdout
    check(r.returncode == 0, f"--show-config exits 0: {r.returncode} {r.stderr[-500:]}")
    # The record's lines, up to its closing brace; the session's own log lines follow it.
    start = out.find("{\n")
    end = out.find("\n}", start)
    text = out[start:end + 2] if start >= 0 and end >= 0 else ""
    try:
        obj = json.loads(text, object_pairs_hook=collections.OrderedDict)
    except ValueError:
        check(False, f"--show-config printed JSON: {out!r}")
        return
    print("show-config:", text, sep="\n", flush=True)
    cid = obj.get("CID", "")
    want = collections.OrderedDict([("ready", True), ("Gateway", gw.addrs[0]),
                                    ("GatewayList", gws), ("Interfaces", ["lo:64"]),
                                    ("CongestionAlgo", "bbr"), ("CID", cid)])
    check(obj == want, f"the status record: {obj}")
    check(cid != "0" and all(c in "0123456789abcdef" for c in cid), f"the session's CID: {cid}")
    check(json.dumps(want, indent="\t") == text, "laid out as json.dumps(obj, indent='\\t')")
    check(TOKEN not in out + r.stderr, "no token in the output")


def idle_failing(harnesses):
    """Unlimited attempts against a gateway that fails at once: about one attempt per second,
    and little CPU."""
    h = Harness("127.0.0.1:notaport", "--auth-mode", "1", "--max-retry", "0", "--socks5",
                "127.0.0.1:0")
    harnesses.append(h)
    time.sleep(4)
    cpu = cpu_seconds(h.p.pid)
    h.stop()
    dials = sum("[MpCore] Dial to" in l for l in h.lines)
    print(f"idle failing client: {dials} attempts, {cpu:.2f} s CPU in 4 s", flush=True)
    check(2 <= dials <= 6, f"about one attempt per second: {dials}")
    check(cpu < 1.0, f"an idle failing client stays under 1 s of CPU: {cpu}")


def through_go_upstream():
    """The harness's control channel answered by Go's net/rpc server: the gateway pipes the
    control stream, after its header, to the Go server, so the client's bytes cross a real
    session and meet the reference decoder."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "go", "rpcctl", "main.go")
    rpcctl = oracle_require.build_go_or_exit(src, os.path.join(TMP, "rpcctl"))
    up = subprocess.Popen([rpcctl, "server", "-listen", "127.0.0.1:0", "-token", TOKEN],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    lines = []
    try:
        first = up.stdout.readline().split()
        check(first[:1] == ["listening"], f"Go server: {first}")
        threading.Thread(target=lambda: lines.extend(l.strip() for l in up.stdout),
                         daemon=True).start()
        gw = Gateway("--control-upstream", first[1])
        try:
            h = Harness(gw.addr, "--token", TOKEN, "--socks5", "127.0.0.1:0", "--heartbeat",
                        "300ms")
            socks = h.wait_ready()
            check(socks is not None, "core-harness started against the Go server: " + h.text()[-1500:])
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and lines.count("call Control.Heartbeat") < 3:
                time.sleep(0.1)
            check(h.stop() == 0, "core-harness ends with status 0")
        finally:
            gw.stop()
    finally:
        up.stdin.close()
        try:
            up.wait(timeout=10)
        except subprocess.TimeoutExpired:
            up.kill()
            up.wait()
    print("Go server through the session:", *lines[:6], sep="\n  ", flush=True)
    check(lines[:1] == ["call Control.Auth token_ok=true t2out="],
          f"Go's net/rpc decoded the harness's Auth first: {lines[:3]}")
    check(lines.count("call Control.Heartbeat") >= 3,
          f"heartbeats follow, one per period: {lines.count('call Control.Heartbeat')}")


def main():
    if CURL is None:
        print("skipped: curl is not installed")
        sys.exit(77)
    blob = os.path.join(TMP, "blob")
    with open(blob, "wb") as f:
        f.write(os.urandom(MIB << 20))
    want = hashlib.sha256(open(blob, "rb").read()).hexdigest()
    web = web_server(TMP, "127.0.0.1")
    direct_web = web_server(TMP, "127.0.0.2")
    port, direct_port = web.server_address[1], direct_web.server_address[1]

    gw = Gateway("--control-token", TOKEN, "--lookup", "localhost=127.0.0.1", "--lookup",
                 "empty.test=")
    harnesses = []
    try:
        h = Harness(gw.addr, "--token", TOKEN, "--socks5", "127.0.0.1:0", "--log-level", "debug",
                    "--direct", "127.0.0.2/32")
        harnesses.append(h)
        socks = h.wait_ready()
        check(socks is not None, "core-harness started: " + h.text()[-2000:])
        if socks:
            check("core-harness: started" in h.lines, "the started line")
            for flag, url in (("--socks5-hostname", f"http://localhost:{port}/blob"),
                              ("--socks5", f"http://127.0.0.1:{port}/blob"),
                              ("--socks5", f"http://127.0.0.2:{direct_port}/blob")):
                rc, got, n = curl(flag, socks, url)
                print(f"curl {flag} {url}: rc={rc} bytes={n}", flush=True)
                check(rc == 0 and got == want, f"curl {flag} {url} byte for byte")
            # A name the gateway answers with no address fails that connection only.
            rc, _, n = curl("--socks5-hostname", socks, f"http://empty.test:{port}/blob")
            check(rc != 0 and n == 0, f"a name without an address fails its fetch (curl rc {rc})")
            rc, got, _ = curl("--socks5-hostname", socks, f"http://localhost:{port}/blob")
            check(rc == 0 and got == want, "the next fetch through the same listener still works")
        check(h.stop() == 0, "core-harness ends with status 0 on SIGTERM")
        log = h.text()
        check(TOKEN not in log, "the token is in no log line of a debug-level run")
        check("instance config: {Mode:0" in log, "the instance config line is logged")
        check(f"<-> localhost:{port}/127.0.0.1:{port} by CID" in log,
              "the name flow is logged with its resolved target")

        # A refused token: one attempt, the gateway's text, status 1.
        bad = Harness(gw.addr, "--token", "wr0ng-T0KEN", "--socks5", "127.0.0.1:0",
                      "--max-retry", "5")
        harnesses.append(bad)
        bad.wait_ready()
        rc = bad.stop(timeout=60)
        check(rc == 1, f"a refused token ends the harness with status 1, got {rc}")
        check("core-harness: start failed: auth failed: invalid token" in bad.lines,
              "the gateway's refusal text: " + bad.text()[-1500:])
        show_config()
        through_go_upstream()
        closing_hook(harnesses)
        idle_failing(harnesses)
    finally:
        for x in harnesses:
            if x.p.poll() is None:
                x.p.kill()
                x.p.wait()
        gw.stop()
        web.shutdown()
        direct_web.shutdown()
    events = gw.events()
    opened = [e for e in events if e.get("event") == "flow_opened"]
    print("gateway flows:", *[e.get("dst") for e in opened], sep="\n  ")
    check(sum(e.get("dst") == f"127.0.0.1:{port}" for e in opened) == 3,
          "the three accelerated fetches reached the gateway")
    check(not any("127.0.0.2" in str(e) for e in events),
          "the Direct destination never touched the gateway")
    auths = [e for e in events if e.get("event") == "control_call" and e.get("method") == "Control.Auth"]
    check(len(auths) == 2, f"one Auth per harness (the refused one not retried): {auths}")
    lookups = [e for e in events if e.get("event") == "control_call" and e.get("method") == "Control.LookupIP"]
    check(len(lookups) == 3, f"each name fetch looked its name up through the control channel: {lookups}")
    check(all(TOKEN not in str(e) for e in events) and TOKEN not in gw.stderr,
          "no credential in the gateway's output")
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
