#!/usr/bin/env python3
"""Control streams through a real loopback session: Go's net/rpc client talks, through
relaycheck's bridge (one TCP connection = one stream that starts with the control header), to
mpq-gateway --mode relay, whose control responder gives the scripted answers; with
--control-upstream the same conversation reaches a Go net/rpc server instead. Also the plain
TCP listener of the responder (--control-listen) with the same client.

Usage: control_e2e.py BIN_DIR PKI_DIR SOURCE_DIR
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from gateway import failure_checks, relay_gateway, sanitizer_clean
from test_pki import write_chain

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import oracle_require  # noqa: E402

BIN, PKI, SRC = sys.argv[1], sys.argv[2], sys.argv[3]
TMP = tempfile.mkdtemp(prefix="control-e2e-")
CHAIN = write_chain(PKI, TMP)
failures, check = failure_checks()

Gateway = relay_gateway(BIN, PKI, CHAIN, check)

def build_go():
    return oracle_require.build_go_or_exit(os.path.join(SRC, "tests/go/rpcctl/main.go"),
                                           os.path.join(TMP, "rpcctl"))


BRIDGES = []


class Bridge:
    """relaycheck --control-bridge: a local TCP port whose connections become control streams."""

    def __init__(self, gw, conns):
        BRIDGES.append(self)
        self.p = subprocess.Popen([os.path.join(BIN, "relaycheck"), "--gw", gw, "--server-name",
                                   "gw.test", "--ca", os.path.join(PKI, "ca.pem"),
                                   "--control-bridge", "127.0.0.1:0", "--bridge-conns", str(conns)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addr = None
        for line in self.p.stdout:
            if line.startswith("{") and "bridge_listening" in line:
                self.addr = json.loads(line)["addr"]
                break
        if self.addr is None:
            self.p.kill()
            raise RuntimeError("relaycheck printed no bridge address: " + self.p.stderr.read())

    def finish(self):
        try:
            out, err = self.p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        sanitizer_clean(check, err, "relaycheck")
        lines = [l for l in out.splitlines() if l.startswith("{")]
        return self.p.returncode, (json.loads(lines[-1]) if lines else {}), err


def go_client(rpcctl, addr, script, *flags):
    r = subprocess.run([rpcctl, "client", "-addr", addr, *flags], input=script,
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"Go client exit {r.returncode}: {r.stdout} {r.stderr}")
    return r.stdout.splitlines()


TOKEN, AUTH_CODE = "s3cr3t-T0K", "c0de-S3CRET"
CALLS = (f"Auth {TOKEN} {AUTH_CODE}\nAuth wrong\nHeartbeat\nReportNewSession 1a2b {TOKEN}\n"
         "Status\n"
         "LookupIP example.test\nLookupIP empty.test\nPradexAuth k1\nReconnect\nHeartbeat\n")
WANT = ["Control.Auth ok {Status:0 Ability:AuthCode more}",
        "Control.Auth error auth failed: token refused",
        "Control.Heartbeat ok ",
        "Control.ReportNewSession ok ",
        "Control.Status ok ",
        "Control.LookupIP ok [192.0.2.1 2001:db8::1] len=[16 16]",
        "Control.LookupIP ok [] len=[]",
        "Control.PradexAuth ok ",
        "Control.Heartbeat ok "]


def main():
    try:
        run()
    finally:
        # A bridge still waiting for a connection after a failure is ended here.
        for b in BRIDGES:
            if b.p.poll() is None:
                b.p.kill()
                b.p.wait()
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


def run():
    rpcctl = build_go()
    script = ["--control-token", TOKEN, "--control-refuse", "auth failed: token refused",
              "--control-ability", "AuthCode more", "--lookup", "example.test=192.0.2.1,2001:db8::1",
              "--lookup", "empty.test="]

    # The responder, through the session and on its plain TCP listener.
    gw = Gateway(*script, "--control-listen", "127.0.0.1:0")
    try:
        bridge = Bridge(gw.addr, 3)
        # An oversized request on a stream of its own: that stream is closed, the next ones
        # on the same session are answered.
        with socket.create_connection(tuple(bridge.addr.rsplit(":", 1)), timeout=30) as raw:
            raw.sendall(bytes([0xfc, 0x06, 0x40, 0x00, 0x00]) + b"x" * 64)
            check(raw.recv(64) == b"", "the oversized request's stream was closed")
        got = go_client(rpcctl, bridge.addr, CALLS)
        print("through the session:", *got, sep="\n  ", flush=True)
        check(got == WANT, f"scripted answers through the session: {got}")
        rc, out, err = bridge.finish()
        check(rc == 0 and out.get("bridged") == 3, f"bridge: {out} {err}")
        listen = gw.listening["control"]
        got = go_client(rpcctl, listen, CALLS)
        check(got == WANT, f"scripted answers on the plain TCP listener: {got}")
        got = go_client(rpcctl, listen, CALLS, "-header")
        check(got == WANT, f"scripted answers after a control header on plain TCP: {got}")
    finally:
        gw.stop()
    events = gw.events()
    streams = [e for e in events if e.get("event") == "control_stream"]
    check(len(streams) == 3, f"three control streams reached the responder: {streams}")
    check("control: closing the connection from session" in gw.stderr and
          "message of 104857600 bytes exceeds the limit of 65536" in gw.stderr,
          "the oversized request is logged with its stream and reason")
    calls = [e for e in events if e.get("event") == "control_call"]
    session_calls = [e for e in calls if e.get("cid") != "0"]
    check([e["method"] for e in session_calls][:2] == ["Control.Auth", "Control.Auth"],
          f"the session's calls in order: {session_calls}")
    for secret in (TOKEN, AUTH_CODE):
        check(all(secret not in json.dumps(e) for e in events), "no credential in the events")
        check(secret not in gw.stderr, "no credential in the log")
    auths = [e for e in events if e.get("event") == "control_auth"]
    check(any(e["method"] == "Control.ReportNewSession" and e["cid"] == "1a2b" for e in auths),
          f"the reported session was accepted: {auths}")
    check(any(e["method"] == "Control.Auth" and e["cid"] == streams[0]["cid"] for e in auths)
          if streams else False, "the Auth names its carrying session")
    check(any(e["method"] == "Control.Auth" and e["filed"] and e["real_addr"] == "192.0.2.7:9"
              for e in auths), f"the Auth fills its session's record: {auths}")
    check(all(not e["filed"] for e in auths if e["cid"] == "1a2b"),
          f"a reported session that is not here files nothing: {auths}")

    # --control-upstream: the same client, answered by a Go net/rpc server.
    up = subprocess.Popen([rpcctl, "server", "-listen", "127.0.0.1:0", "-token", TOKEN],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    up_lines = []
    reader = None
    try:
        first = up.stdout.readline().split()
        check(first[:1] == ["listening"], f"Go server: {first}")
        reader = threading.Thread(target=lambda: up_lines.extend(up.stdout), daemon=True)
        reader.start()
        gw = Gateway("--control-upstream", first[1], *script)
        try:
            bridge = Bridge(gw.addr, 1)
            got = go_client(rpcctl, bridge.addr, f"Auth {TOKEN}\nAuth wrong\nHeartbeat\nLookupIP x.test\n"
                                         f"ReportNewSession 1a2b {TOKEN}\nStatus\nPradexAuth k1\n")
            print("through the session to the Go server:", *got, sep="\n  ", flush=True)
            check(got == ["Control.Auth ok {Status:0 Ability:upstream AuthCode}",
                          "Control.Auth error upstream: bad token",
                          "Control.Heartbeat ok ",
                          "Control.LookupIP ok [192.0.2.99] len=[16]",
                          "Control.ReportNewSession ok ",
                          "Control.Status ok ",
                          "Control.PradexAuth ok "],
                  f"the Go server's answers through the session: {got}")
            rc, out, err = bridge.finish()
            check(rc == 0 and out.get("bridged") == 1, f"bridge: {out} {err}")
        finally:
            gw.stop()
        check(not any(e.get("event") == "control_call" for e in gw.events()),
              "the upstream's calls bypass the responder")
    finally:
        up.stdin.close()
        try:
            up.wait(timeout=10)
        except subprocess.TimeoutExpired:
            up.kill()
            up.wait()
        if reader:
            reader.join(timeout=5)
    check(up_lines[:2] == ["call Control.Auth token_ok=true t2out=out\n",
                           "call Control.Auth token_ok=false t2out=out\n"],
          f"the Go server saw both Auth calls: {up_lines}")


if __name__ == "__main__":
    main()
