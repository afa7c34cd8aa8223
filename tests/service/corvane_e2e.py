#!/usr/bin/env python3
"""corvane as a user runs it, on loopback: the test gateway in relay mode behind it, a local web
server in front of the gateway, curl through corvane's SOCKS5 listener. The controller,
collector and public-address probe are stand-ins on 127.0.0.1, and every outside setting points
at loopback, so nothing leaves the machine.

usage: corvane_e2e.py BIN_DIR PKI_DIR
"""
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[:0] = [TESTS, os.path.join(TESTS, "control"), os.path.join(TESTS, "session")]
import oracle_require  # noqa: E402
import standins  # noqa: E402
from gateway import Gateway  # noqa: E402
from test_pki import write_chain  # noqa: E402

BIN = PKI = TMP = None
CA = CERT = KEY = None
TOKEN = "e2e-Token-7f3a91"


def base_env(extra=None):
    return standins.offline_env(CA, {"no_proxy": "127.0.0.1,localhost", **(extra or {})})


def ports():
    """Base ports whose listeners (+1) are free: the command socket's and the control API's."""
    return ["-cliPort", str(standins.free_port() - 1), "-multiModePort",
            str(standins.free_port() - 1)]


class Corvane:
    """corvane started in a folder of its own; its output (the log) goes to a file."""

    def __init__(self, args, env=None):
        self.dir = tempfile.mkdtemp(dir=TMP)
        self.out_path = os.path.join(self.dir, "out.txt")
        self.out = open(self.out_path, "wb")
        self.p = subprocess.Popen([os.path.join(BIN, "corvane"), "-disableLogFile", *ports(),
                                   *args], cwd=self.dir, env=base_env(env), stdout=self.out,
                                  stderr=subprocess.STDOUT)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.p.poll() is not None:
                return re.search(pattern, self.text())
            time.sleep(0.05)
        return None

    def terminate(self, timeout=20):
        """SIGTERM; returns (status, seconds until it ended)."""
        t0 = time.time()
        self.p.send_signal(signal.SIGTERM)
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            rc = None
        self.out.close()
        return rc, time.time() - t0

    def run_to_end(self, timeout=60):
        rc = self.p.wait(timeout)
        self.out.close()
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()


def last_messages(text, n):
    msgs = re.findall(r'^time=.* msg="((?:[^"\\]|\\.)*)"', text, re.M)
    return msgs[-n:]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class WebServer:
    def __init__(self, directory):
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class MainJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.curl = shutil.which("curl")
        www = os.path.join(TMP, "www")
        os.makedirs(www, exist_ok=True)
        cls.blob = os.urandom(8 << 20)
        with open(os.path.join(www, "blob"), "wb") as f:
            f.write(cls.blob)
        cls.web = WebServer(www)
        cls.gw = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, write_chain(PKI, TMP), "--quiet",
                         "--mode", "relay", "--control-token", TOKEN, "--lookup",
                         "localhost=127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.web.stop()

    def fetch(self, socks_port):
        got = os.path.join(TMP, "got")
        r = subprocess.run([self.curl, "-sS", "--max-time", "60", "--socks5-hostname",
                            "127.0.0.1:%d" % socks_port, "-o", got,
                            "http://localhost:%d/blob" % self.web.port],
                           capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(got, "rb") as f:
            return f.read()

    def check_stopped(self, c, socks_port):
        rc, secs = c.terminate()
        text = c.text()
        print("SIGTERM to exit: %.2f s" % secs, flush=True)
        self.assertEqual(rc, 0, text[-3000:])
        self.assertEqual(last_messages(text, 2)[0], "[MainProcess] Stop due to terminated")
        self.assertEqual(last_messages(text, 1), ["[MainProcess] Exit"])
        self.assertFalse(port_open(socks_port), "the SOCKS5 port is still open")
        return text

    def test_curl_through_corvane_with_a_token(self):
        if self.curl is None:
            oracle_require.require_program(self, "curl")
        socks = standins.free_udp_tcp_port()  # the listener takes UDP too
        c = Corvane(["-token", TOKEN, "-c", self.gw.addr, "-socks5", "-socks5Addr",
                     "127.0.0.1:%d" % socks, "-acc", "-block-ip=false"])
        try:
            self.assertTrue(c.wait_for(r"server listening at 127\.0\.0\.1:%d" % socks),
                            c.text()[-3000:])
            got = self.fetch(socks)
            self.assertEqual(len(got), len(self.blob))
            self.assertEqual(hashlib.sha256(got).hexdigest(),
                             hashlib.sha256(self.blob).hexdigest())
            text = self.check_stopped(c, socks)
            self.assertEqual(text.count("[MpCore] Auto startAcc"), 1)
            self.assertEqual(text.count("[MpCore] Received startMpAcc"), 1)
            self.assertNotIn(TOKEN, text)
            self.assertIn("the gateway's certificate is not verified", text)
        finally:
            c.kill()

    def test_sigterm_during_a_start(self):
        # A gateway that never answers: the core task is inside StartInstance's handshake.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        socks = standins.free_udp_tcp_port()  # the listener takes UDP too
        c = Corvane(["-token", TOKEN, "-c", "127.0.0.1:%d" % silent.getsockname()[1], "-socks5",
                     "-socks5Addr", "127.0.0.1:%d" % socks, "-acc"])
        try:
            self.assertTrue(c.wait_for(r"Dial to \["), c.text()[-3000:])
            self.check_stopped(c, socks)
            self.assertNotIn("server listening", c.text())
        finally:
            c.kill()
            silent.close()


class CoreStartChecks(unittest.TestCase):
    """Refusals of the core start that need no controller (a token is given)."""

    def run_corvane(self, args):
        c = Corvane(["-token", "t", "-c", "127.0.0.1:1"] + args)
        try:
            rc = c.run_to_end(30)
        finally:
            c.kill()
        return rc, c.text()

    def test_refused_settings(self):
        cases = [
            (["-enhancedMode", "2", "-I", "eth0,eth1:10"],
             "[MainProcess] Start core failed: parse enhanced mode failed: enhancedMode 2 does "
             "not support priority-based schedule"),
            (["-enhancedMode", "3", "-I", "eth0:5,eth1:10"],
             "parse enhanced mode failed: enhancedMode 3 does not support priority-based "
             "schedule"),
            (["-cc", "BBR"], "invalid congestion control algorithm: BBR"),
        ]
        for args, want in cases:
            rc, text = self.run_corvane(args)
            self.assertEqual(rc, 1, (args, text[-2000:]))
            self.assertIn(want, text, args)

    def test_accepted_settings_start_the_loop(self):
        for args in (["-cc", "bbr"], ["-enhancedMode", "2", "-I", "eth0:10,eth1:10"]):
            c = Corvane(["-token", "t", "-c", "127.0.0.1:1"] + args)
            try:
                self.assertTrue(c.wait_for(r"Waiting for exit"), c.text()[-2000:])
                rc, _ = c.terminate()
                self.assertEqual(rc, 0)
            finally:
                c.kill()


class ControlApiOnCorvane(unittest.TestCase):
    """The control API of a running corvane, called by the independent gRPC client."""

    def call(self, port, method, deadline_ms=10000):
        node = oracle_require.require_program(self, "node")
        grpc_dir = os.path.join(TESTS, "grpc")
        if not os.path.isdir(os.path.join(grpc_dir, "node_modules", "@grpc", "grpc-js")):
            oracle_require.unavailable(self, "the npm packages of tests/grpc are not installed "
                                       "(npm ci there)")
        r = subprocess.run([node, os.path.join(grpc_dir, "call.js"), "--port", str(port),
                            "--deadline", str(deadline_ms), method], capture_output=True,
                           text=True, timeout=60)
        return json.loads(r.stdout)

    def test_start_with_a_bad_gateway_address_and_a_second_instance(self):
        base = standins.free_port() - 1
        c = Corvane(["-token", TOKEN, "-c", "nohost", "-keepRetry=false", "-multiModePort",
                     str(base)])
        try:
            self.assertTrue(c.wait_for(r"StartMpCoreGrpcService, listen"), c.text()[-2000:])
            # That line comes before the listen itself: a call made at once can be refused.
            self.assertTrue(standins.wait_port(base + 1, timeout=30), c.text()[-2000:])
            self.assertEqual(self.call(base + 1, "heartbeat")["reply"]["isOK"], True)
            # The failed start clears the running flag, so the second request starts anew.
            for _ in range(2):
                r = self.call(base + 1, "startAcc")
                self.assertEqual((r.get("code"), r.get("details")),
                                 (2, "server address nohost is invalid"), r)
            # A second process on the same port fails instead of sharing the calls.
            c2 = Corvane(["-token", TOKEN, "-c", "nohost", "-multiModePort", str(base)])
            try:
                self.assertEqual(c2.run_to_end(30), 1)
                self.assertIn("[MpCoreService] failed to listen: ", c2.text())
            finally:
                c2.kill()
            rc, _ = c.terminate()
            self.assertEqual(rc, 0)
            self.assertFalse(port_open(base + 1), "the control API's port is still open")
            self.assertEqual(c.text().count("[MpCore] Received startMpAcc"), 2)
        finally:
            c.kill()


def ok_reply(data):
    return {"status": 200, "body": {"code": 0, "message": "ok", "data": data}}


class Registration(unittest.TestCase):
    """The core start registers with the controller stand-in, then carries curl through the
    gateway the registration named, with the token it issued."""

    def setUp(self):
        self.log = os.path.join(TMP, "controller-%s.jsonl" % self.id())
        self.pong = standins.UdpStandin("127.0.0.1", 0, "pong", reply=b"203.0.113.9:5555\tx")
        self.standins = [self.pong]

    def tearDown(self):
        for s in self.standins:
            s.stop()

    def https(self, script):
        s = standins.HttpsStandin(CERT, KEY, self.log, script)
        self.standins.append(s)
        return s

    def register_data(self, gw_addr):
        return {"token": TOKEN, "access_info": [],
                "recommend_access_info": [{"public_addr": gw_addr, "detect_addr": "127.0.0.1:7001",
                                           "cluster_id": "A", "weight": 1}],
                "expire_time": 99, "pong_server_list": ["127.0.0.1:%d" % self.pong.addr[1]]}

    def test_sdk_registration_then_curl(self):
        web = WebServer(TMP)
        with open(os.path.join(TMP, "small"), "wb") as f:
            f.write(b"registered and relayed\n" * 1000)
        gw = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, write_chain(PKI, TMP), "--quiet",
                     "--mode", "relay", "--control-token", TOKEN, "--lookup",
                     "localhost=127.0.0.1")
        ctl = self.https({"/mp/getConfig": ok_reply({"multi_operator_enable": False}),
                          "/mp/sdkRegister": ok_reply(self.register_data(gw.addr))})
        socks = standins.free_udp_tcp_port()  # the listener takes UDP too
        c = Corvane(["-u", "dev1", "-d", "key1-SECRET", "-rec", "-socks5", "-socks5Addr",
                     "127.0.0.1:%d" % socks, "-acc", "-block-ip=false"],
                    {"CORVANE_CONTROLLER_PROD": ctl.endpoint + "," + ctl.endpoint})
        try:
            self.assertTrue(c.wait_for(r"server listening at"), c.text()[-3000:])
            reqs = ctl.requests()
            self.assertEqual([r["path"] for r in reqs], ["/mp/getConfig", "/mp/sdkRegister"])
            self.assertEqual(reqs[1]["body"].decode(),
                             '{"data_key":"key1-SECRET","uuid":"dev1","kolt_ip":"","device_id":"",'
                             '"app_id":"","sign":"","action":0,"gw_id":""}')
            r = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                "127.0.0.1:%d" % socks, "http://localhost:%d/small" % web.port],
                               capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"registered and relayed\n" * 1000, r.stderr)
            rc, _ = c.terminate()
            self.assertEqual(rc, 0)
            text = c.text()
            self.assertIn("[StartCore] ProbeAddr: 127.0.0.1:7001;", text)
            self.assertIn("Server:%s " % gw.addr, text)
            for secret in (TOKEN, "key1-SECRET"):
                self.assertNotIn(secret, text)
        finally:
            c.kill()
            gw.stop()
            web.stop()

    def test_full_gateway_leads_to_a_new_registration(self):
        # The first registration names a gateway that refuses its token as full; the second
        # names one that takes the second token.
        class Replies(dict):
            """Successive replies per path."""

            def get(self, path, default=None):
                seq = dict.get(self, path)
                if not seq:
                    return default
                return seq.pop(0) if len(seq) > 1 else seq[0]

        web = WebServer(TMP)
        with open(os.path.join(TMP, "again"), "wb") as f:
            f.write(b"second gateway\n" * 100)
        chain = write_chain(PKI, TMP)
        full = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, chain, "--quiet", "--mode",
                       "relay", "--control-token", "not-yours", "--control-refuse",
                       "gateway max sessions reached")
        good = Gateway(os.path.join(BIN, "mpq-gateway"), PKI, chain, "--quiet", "--mode",
                       "relay", "--control-token", TOKEN, "--lookup", "localhost=127.0.0.1")
        first = self.register_data(full.addr)
        first["token"] = "first-Token-SECRET"
        ctl = self.https(Replies({"/mp/getConfig": [ok_reply({"multi_operator_enable": False})],
                                  "/mp/sdkRegister": [ok_reply(first),
                                                      ok_reply(self.register_data(good.addr))]}))
        socks = standins.free_udp_tcp_port()  # the listener takes UDP too
        c = Corvane(["-u", "dev1", "-d", "key1", "-rec", "-socks5", "-socks5Addr",
                     "127.0.0.1:%d" % socks, "-acc", "-block-ip=false"],
                    {"CORVANE_CONTROLLER_PROD": ctl.endpoint + "," + ctl.endpoint})
        try:
            self.assertTrue(c.wait_for(r"server listening at", 60), c.text()[-3000:])
            paths = [r["path"] for r in ctl.requests()]
            self.assertEqual(paths.count("/mp/sdkRegister"), 2, paths)
            r = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                "127.0.0.1:%d" % socks, "http://localhost:%d/again" % web.port],
                               capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"second gateway\n" * 100, r.stderr)
            rc, _ = c.terminate()
            self.assertEqual(rc, 0)
            text = c.text()
            self.assertIn("[MainProcess] Register to prod env", text)
            self.assertIn("gateway max sessions reached, try again after 1s", text)
            for secret in (TOKEN, "first-Token-SECRET"):
                self.assertNotIn(secret, text)
        finally:
            c.kill()
            full.stop()
            good.stop()
            web.stop()

    def test_app_registration_refused(self):
        collector_log = os.path.join(TMP, "collector-%s.jsonl" % self.id())
        collector = standins.HttpsStandin(CERT, KEY, collector_log, {"/collect": {"status": 200}})
        self.standins.append(collector)
        ctl = self.https({"/mp/getConfigForApp": ok_reply({"multi_operator_enable": True}),
                          "*": {"status": 500, "body": {"code": 6, "message": "full"}}})
        other = self.https({"*": ok_reply(self.register_data("127.0.0.1:1"))})
        c = Corvane(["-u", "u1", "-appId", "app1", "-appSign", "s3cr3t-SIGN", "-gwId", "gw7"],
                    {"CORVANE_CONTROLLER_PROD": ctl.endpoint + "," + other.endpoint,
                     "CORVANE_COLLECTOR_URL": "https://%s/collect" % collector.endpoint})
        try:
            rc = c.run_to_end(60)
        finally:
            c.kill()
        text = c.text()
        self.assertEqual(rc, 1, text[-3000:])
        self.assertIn("reponse code is 6", text)
        self.assertIn("[MainProcess] Start core failed: register failed: ", text)
        reqs = ctl.requests()
        self.assertEqual([r["path"] for r in reqs], ["/mp/getConfigForApp", "/mp/registerForApp"])
        self.assertEqual(json.loads(reqs[0]["body"])["device_id"], "s3cr3t-SIGN")
        self.assertEqual([list(p) for p in json.loads(reqs[1]["body"], object_pairs_hook=list)],
                         [["data_key", ""], ["uuid", ""], ["kolt_ip", ""], ["device_id", "u1"],
                          ["app_id", "app1"], ["sign", "s3cr3t-SIGN"], ["action", 1],
                          ["gw_id", "gw7"]])
        # Code 6 ends the endpoint loop.
        self.assertEqual(other.requests(), [])
        reports = [json.loads(r["body"])["data"][0]["message"] for r in collector.requests()]
        self.assertTrue(any(m.startswith("Failed to Register: request:") for m in reports),
                        reports)
        for m in reports:
            self.assertNotIn("s3cr3t-SIGN", m)
        self.assertNotIn("s3cr3t-SIGN", text)


def main():
    global BIN, PKI, TMP, CA, CERT, KEY
    BIN, PKI = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    with tempfile.TemporaryDirectory(prefix="corvane-e2e-") as tmp:
        TMP = tmp
        CA, CERT, KEY = standins.make_test_ca(tmp)
        prog = unittest.main(exit=False, verbosity=2)
        sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
