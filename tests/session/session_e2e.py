#!/usr/bin/env python3
"""mpq-client against mpq-gateway on loopback: echo with hashes, time-outs, scripted closes,
version negotiation, public resets (spoofed and real) and random datagrams carrying the
session's connection ID. The public reset and the garbage are written here, independently of
the library's own writers.

Usage: session_e2e.py BIN_DIR PKI_DIR [CASE ...]
"""
import functools
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from gateway import Gateway as GatewayProcess
from test_pki import write_chain

from udp_relay import Relay

BIN, PKI = sys.argv[1], sys.argv[2]
ONLY = set(sys.argv[3:])
# Under a sanitizer the timing cases are skipped and sizes shrink; any report fails the run.
SANITIZER = os.environ.get("SESSION_E2E_SANITIZER", "")
TIMED = {"handshake-timeout", "idle", "keepalive", "public-reset", "garbage", "forged-activity",
         "churn"}
SCALE = 4 if SANITIZER else 1
GW = os.path.join(BIN, "mpq-gateway")
CL = os.path.join(BIN, "mpq-client")
CHAIN = write_chain(PKI, tempfile.mkdtemp(prefix="session-e2e-"))
CA = os.path.join(PKI, "ca.pem")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


Gateway = functools.partial(GatewayProcess, GW, PKI, CHAIN, check=check)


class Client:
    """Runs mpq-client; stderr is read live so tests can learn the port and connection ID."""

    def __init__(self, gw, *args):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([CL, "--gw", gw, "--server-name", "gw.test", "--ca", CA, *args],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err_lines = []
        self.started = threading.Event()
        self.port = self.cid = None
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()

    def _read_err(self):
        for line in self.p.stderr:
            self.err_lines.append(line)
            m = re.search(r"Starting new connection to \S+ \(\S+:(\d+) -> \S+\), CID ([0-9a-f]+)", line)
            if m:
                self.port, self.cid = int(m.group(1)), int(m.group(2), 16)
                self.started.set()

    def wait(self, timeout=60):
        # stderr belongs to the reader thread; only stdout is read here.
        timer = threading.Timer(timeout, self.p.kill)
        timer.start()
        out = self.p.stdout.read()
        self.p.wait()
        timer.cancel()
        self.reader.join(5)
        self.seconds = time.monotonic() - self.t0
        self.stderr = "".join(self.err_lines)
        check("ThreadSanitizer" not in self.stderr and "AddressSanitizer" not in self.stderr,
              "client sanitizer report:\n" + self.stderr[-3000:])
        lines = [l for l in out.splitlines() if l.startswith("{")]
        self.result = json.loads(lines[-1]) if lines else {}
        return self.p.returncode


def run(gw_args, cl_args, timeout=60):
    g = Gateway(*gw_args)
    try:
        c = Client(g.addr, *cl_args)
        c.wait(timeout)
        return c
    finally:
        g.stop()


def check_fault_ends_client(gw_args, text, what):
    """A gateway fault ends an idle client with `text` in its close error."""
    c = run(gw_args, ["--streams", "0", "--hold", "5s"])
    check(c.p.returncode != 0, what + ": exit status")
    check(text in c.result.get("close_error", ""), f"{what}: {c.result}")


def public_reset(cid, rejected=1):
    """The 49-byte public reset: flags 0x0a, the ID, a PRST message with RNON and RSEQ."""
    body = b"PRST" + struct.pack("<HH", 2, 0)
    body += b"RNON" + struct.pack("<I", 8) + b"RSEQ" + struct.pack("<I", 16)
    body += struct.pack("<Q", 0) + struct.pack("<Q", rejected)
    return bytes([0x0a]) + struct.pack("<Q", cid) + body


def case(name):
    def wrap(f):
        if SANITIZER and name in TIMED:
            print("== skipped under", SANITIZER, name, flush=True)
        elif not ONLY or name in ONLY:
            print("==", name, flush=True)
            f()
        return f
    return wrap


@case("echo")
def _():
    size = 256 * 1024 // SCALE
    c = run([], ["--streams", "4", "--bytes", str(size)])
    check(c.p.returncode == 0 and c.result.get("ok"), f"echo: {c.result} {c.stderr[-300:]}")
    check(c.result.get("paths", [{}])[0].get("rx_bytes", 0) > 4 * size, "echo: path bytes")


@case("disable-encryption")
def _():
    c = run([], ["--streams", "2", "--bytes", "128KiB", "--disable-encryption"])
    check(c.p.returncode == 0 and c.result.get("ok"), f"disabled: {c.result}")
    check("'disable-encrytion' was specified" in c.stderr, "disabled: warning line")


@case("handshake-timeout")
def _():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    c = Client("127.0.0.1:%d" % s.getsockname()[1], "--handshake-timeout", "1s")
    rc = c.wait(20)
    s.close()
    check(rc != 0, "handshake time-out: exit status")
    check("HandshakeTimeout: Crypto handshake did not complete in time." in c.stderr,
          "handshake time-out: text")
    check(0.9 <= c.seconds <= 1.6, f"handshake time-out took {c.seconds:.2f}s")


@case("idle")
def _():
    c = run(["--idle", "2s", "--silent-after-handshake"],
            ["--streams", "0", "--no-keepalive", "--hold", "5s"])
    check(c.p.returncode != 0, "idle: exit status")
    check(c.result.get("close_error") == "NetworkIdleTimeout: No recent network activity.",
          f"idle: {c.result}")
    check(1.9 <= c.seconds <= 2.9, f"idle took {c.seconds:.2f}s")


@case("keepalive")
def _():
    c = run(["--idle", "2s"], ["--streams", "0", "--hold", "3s"])
    check(c.p.returncode == 0 and c.result.get("ok"), f"keep-alive: {c.result}")


@case("close-after")
def _():
    c = run(["--close-after", "1s", "--close-reason", "close session by controller"],
            ["--streams", "0", "--hold", "5s"])
    check(c.p.returncode != 0, "close-after: exit status")
    check("close session by controller" in c.result.get("close_error", ""), f"close-after: {c.result}")
    # Log lines share the prefix and may follow the error line as the session ends.
    said = [l for l in c.stderr.splitlines()
            if l.startswith("mpq-client: ") and not l.startswith('mpq-client: time="')]
    check(said and "close session by controller" in said[-1], "close-after: stderr")


@case("versions")
def _():
    c = run(["--versions", "39"], ["--streams", "2", "--bytes", "64KiB"])
    check(c.p.returncode == 0 and c.result.get("ok"), f"version 39: {c.result}")
    check("Switching to QUIC version 39" in c.stderr, "version 39: switch line")
    c = run(["--versions", "36"], ["--streams", "1", "--bytes", "1KiB"])
    check(c.p.returncode != 0 and "InvalidVersion" in c.result.get("close_error", ""),
          f"version 36: {c.result}")


@case("goaway")
def _():
    # The client takes a GOAWAY as a failure of the packet that carried it and closes.
    check_fault_ends_client(["--goaway-after", "1s"], "unimplemented: handling GOAWAY frames",
                            "goaway")


@case("stray-stream")
def _():
    # A gateway writing on a stream ID of the client's side that the client never opened: the
    # client ends the session with code 17, and the close error is exactly its refusal text.
    c = run(["--write-client-stream", "101"], ["--streams", "1", "--bytes", "64KiB", "--hold", "3s"])
    check(c.p.returncode != 0, "stray-stream: exit status")
    check(c.result.get("close_error") ==
          "InvalidStreamID: attempted to open stream 101 from server-side",
          f"stray-stream: {c.result}")
    said = [l for l in c.stderr.splitlines()
            if l.startswith("mpq-client: ") and not l.startswith('mpq-client: time="')]
    check(said and "attempted to open stream 101 from server-side" in said[-1],
          f"stray-stream: stderr {said}")


@case("source")
def _():
    size = 256 * 1024 // SCALE
    c = run(["--mode", "source"], ["--mode", "source", "--streams", "3", "--bytes", str(size)])
    check(c.p.returncode == 0 and c.result.get("ok"), f"source: {c.result} {c.stderr[-300:]}")
    check(c.result.get("paths", [{}])[0].get("rx_bytes", 0) > 3 * size, "source: path bytes")
    check(c.result.get("paths", [{}])[0].get("tx_bytes", 1 << 30) < size, "source: client sent data")


@case("write-size")
def _():
    # Writes and reads of sizes that are no multiple of the pattern's 4-byte words or of a
    # packet, each side its own: the bytes still arrive whole and in order.
    size = 1024 * 1024 // SCALE
    c = run(["--write-size", "70001"],
            ["--streams", "2", "--bytes", str(size), "--write-size", "300001"])
    check(c.p.returncode == 0 and c.result.get("ok"),
          f"write-size echo: {c.result} {c.stderr[-300:]}")
    c = run(["--mode", "source", "--write-size", "100003"],
            ["--mode", "source", "--streams", "1", "--bytes", str(size), "--write-size", "5"])
    check(c.p.returncode == 0 and c.result.get("ok"),
          f"write-size source: {c.result} {c.stderr[-300:]}")


@case("max-streams")
def _():
    # The gateway announces 3 streams; the crypto stream is one of them. Waiting opens get
    # through as earlier streams end; an open that does not wait fails with code 18.
    c = run(["--max-streams", "3"], ["--streams", "5", "--bytes", "64KiB"])
    check(c.p.returncode == 0 and c.result.get("ok"), f"max-streams wait: {c.result}")
    c = run(["--max-streams", "3"], ["--streams", "5", "--bytes", "64KiB", "--no-wait-open"])
    # Log lines share the prefix and may follow the error line as the session ends.
    said = [l for l in c.stderr.splitlines()
            if l.startswith("mpq-client: ") and not l.startswith('mpq-client: time="')]
    check(c.p.returncode != 0 and said and said[-1] == "mpq-client: TooManyOpenStreams",
          f"max-streams no wait: {said}")
    done = [h for h in c.result.get("hashes", []) if h.get("bytes") == 64 * 1024]
    check(len(done) == 2, f"max-streams no wait: streams that ran {c.result.get('hashes')}")


@case("public-reset")
def _():
    g = Gateway()
    try:
        c = Client(g.addr, "--streams", "0", "--hold", "2s")
        check(c.started.wait(10), "public reset: client start")
        time.sleep(0.5)
        spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoof.bind(("127.0.0.2", 0))
        spoof.sendto(public_reset(c.cid), ("127.0.0.1", c.port))
        spoof.close()
        c.wait(20)
        check(c.p.returncode == 0 and c.result.get("ok"), f"spoofed reset ended it: {c.result}")
        check("Received a spoofed Public Reset" in c.stderr, "spoofed reset: log line")
    finally:
        g.stop()
    check_fault_ends_client(["--public-reset-after", "1s"],
                            "Received a Public Reset for packet number", "gateway reset")


@case("garbage")
def _():
    g = Gateway()
    try:
        c = Client(g.addr, "--streams", "4", "--bytes", "4MiB")
        check(c.started.wait(10), "garbage: client start")
        time.sleep(0.3)  # the transfer is under way
        rng = random.Random(7)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sent = 0
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline and c.p.poll() is None and sent < 20000:
            flags = rng.choice([0x08, 0x18, 0x28, 0x38, 0x0c, 0x09, rng.randrange(256)])
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
            s.sendto(bytes([flags]) + struct.pack("<Q", c.cid) + body, ("127.0.0.1", c.port))
            sent += 1
            if sent % 50 == 0:
                time.sleep(0.005)
        s.close()
        c.wait(60)
        check(c.p.returncode == 0 and c.result.get("ok"), f"garbage ({sent} datagrams): {c.result}")
    finally:
        g.stop()


@case("forged-activity")
def _():
    # Datagrams with the session's clear-text ID, none of which open, must not keep a silent
    # session alive. The client takes ordinary packets from any source, so any loopback
    # source stands in for the gateway.
    g = Gateway("--idle", "2s", "--silent-after-handshake")
    try:
        c = Client(g.addr, "--streams", "0", "--no-keepalive", "--hold", "6s")
        check(c.started.wait(10), "forged activity: client start")
        time.sleep(0.3)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rng = random.Random(11)
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and c.p.poll() is None:
            body = bytes(rng.randrange(256) for _ in range(60))
            s.sendto(bytes([0x38]) + struct.pack("<Q", c.cid) + b"\x00" + body, ("127.0.0.1", c.port))
            time.sleep(0.01)
        s.close()
        c.wait(20)
        check(c.result.get("close_error") == "NetworkIdleTimeout: No recent network activity.",
              f"forged activity kept it alive: {c.result}")
        check(c.seconds <= 3.2, f"forged activity: idle close took {c.seconds:.2f}s")
    finally:
        g.stop()


@case("lossy-link")
def _():
    # One path carrying everything through a lossy emulated link: a lost tail of packets is
    # recovered only by the path's own loss alarm, so the echo must still complete.
    # LOSSY_LINK_LOSS sets the loss (default 5 %).
    linkem = os.path.join(BIN, "linkem")
    loss = os.environ.get("LOSSY_LINK_LOSS", "0.05")
    if not os.path.exists(linkem):
        print("skip lossy-link: no linkem", flush=True)
        return
    g = Gateway()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    link = subprocess.Popen([linkem, "--listen", "127.0.0.1:%d" % port, "--target", g.addr,
                             "--duration", "120s", "--seed", "5", "--loss", loss],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = Client("127.0.0.1:%d" % port, "--streams", "4", "--bytes", str(512 * 1024 // SCALE))
        c.wait(90)
        check(c.p.returncode == 0 and c.result.get("ok"),
              f"lossy link: {c.result} rc={c.p.returncode} {c.stderr[-1500:]}")
    finally:
        link.terminate()
        link.wait(10)
        g.stop()


@case("migration-replay")
def _():
    # Genuine gateway packets sent again from another address open, but are not new: the
    # path must keep its remote address, so the client never writes to the replayer.
    g = Gateway()
    relay = Relay(g.addr)
    try:
        c = Client(relay.addr, "--streams", "4", "--bytes", str(1024 * 1024 // SCALE))
        check(c.started.wait(10), "migration replay: client start")
        replayed = 0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and c.p.poll() is None and replayed < 40:
            if len(relay.to_client) > 30:
                replayed += relay.replay_from_elsewhere(10 + replayed, 5)
            time.sleep(0.02)
        c.wait(60)
        check(replayed > 0, "migration replay: nothing replayed")
        check(c.p.returncode == 0 and c.result.get("ok"),
              f"migration replay: {c.result} rc={c.p.returncode} {c.stderr[-1500:]}")
        check("update remote addr" not in c.stderr, "migration replay: the path moved")
        check(relay.at_replay_source == 0,
              f"migration replay: {relay.at_replay_source} datagrams went to the replayer")
    finally:
        relay.stop()
        g.stop()


@case("forged-nonce")
def _():
    # A copy of the gateway's first packet with a diversification nonce, the nonce changed,
    # arrives just before it: the handshake must still complete.
    g = Gateway()
    relay = Relay(g.addr, forge_nonce=True)
    try:
        c = Client(relay.addr, "--streams", "1", "--bytes", "64KiB", "--handshake-timeout", "4s")
        c.wait(30)
        check(relay.forged == 1, f"forged nonce: {relay.forged} forged packets")
        check(c.p.returncode == 0 and c.result.get("ok"), f"forged nonce: {c.result}")
    finally:
        relay.stop()
        g.stop()


@case("churn")
def _():
    g = Gateway("--quiet")
    try:
        c = Client(g.addr, "--quiet", "--streams", "1", "--bytes", "1KiB", "--repeat", "201")
        c.wait(120)
        r = c.result
        check(c.p.returncode == 0 and r.get("ok") and r.get("rounds") == 201,
              f"churn: {r} {c.stderr[-500:]}")
    finally:
        g.stop()


print("failures:", failures if failures else "none")
sys.exit(1 if failures else 0)
