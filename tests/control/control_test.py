#!/usr/bin/env python3
"""The control plane's outside exchanges against stand-ins on 127.0.0.1: monitoring reports,
registration with the controller, access points, the public address and the DNS fallback.

usage: control_test.py PATH_TO_CONTROLCHECK
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standins  # noqa: E402

TOOL = None
TMP = None
CA = CERT = KEY = None


def base_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("https_proxy", "http_proxy", "all_proxy", "no_proxy")}
    env["CORVANE_CA_FILE"] = CA
    # Nothing may fall back to a built-in outside address during the tests.
    env["CORVANE_COLLECTOR_URL"] = "https://127.0.0.1:9/collect"
    env["CORVANE_PONG_SERVERS"] = "127.0.0.1:9"
    env["CORVANE_DNS_RESOLVER"] = "127.0.0.1:9"
    for e in ("PROD", "TEST", "PRE", "INTL"):
        env["CORVANE_CONTROLLER_" + e] = "127.0.0.1:9,127.0.0.1:9"
    env.update(extra or {})
    return env


def tool(args, env=None, timeout=60):
    r = subprocess.run([TOOL] + args, env=base_env(env), capture_output=True, timeout=timeout)
    assert r.returncode == 0, (args, r.returncode, r.stderr.decode(errors="replace"))
    return json.loads(r.stdout.decode().strip().splitlines()[-1]), r


class Reports(unittest.TestCase):
    def setUp(self):
        self.log = os.path.join(TMP, "collector-%s.jsonl" % self.id())
        self.standins = []

    def tearDown(self):
        for s in self.standins:
            s.stop()

    def collector(self, rule):
        s = standins.HttpsStandin(CERT, KEY, self.log, {"/collect": rule})
        self.standins.append(s)
        return s

    def test_report_reaches_the_collector(self):
        c = self.collector({"status": 200, "body": "ok"})
        before = time.time()
        out, _ = tool(["report", "", "", "hello report"],
                      {"CORVANE_COLLECTOR_URL": "https://%s/collect" % c.endpoint})
        self.assertEqual(out["error"], "")
        reqs = c.requests()
        self.assertEqual(len(reqs), 1)
        r = reqs[0]
        self.assertEqual(r["path"], "/collect")
        self.assertEqual(r["headers"]["Content-Type"], "application/json;charset=utf-8")
        body = json.loads(r["body"], object_pairs_hook=list)
        self.assertEqual([k for k, _ in body], ["topic", "host", "data"])
        body = dict(body)
        self.assertRegex(body["topic"], r"^sdk-[0-9a-f]{16}$")
        self.assertEqual(body["host"], "")
        self.assertEqual(len(body["data"]), 1)
        entry = body["data"][0]
        self.assertEqual([k for k, _ in entry], ["timestamp", "message"])
        entry = dict(entry)
        self.assertEqual(entry["message"], "hello report")
        self.assertLess(abs(entry["timestamp"] / 1000.0 - before), 5)

    def test_given_topic_and_endpoint(self):
        c = self.collector({"status": 200})
        out, _ = tool(["report", "my-topic", "https://%s/collect" % c.endpoint, "m"])
        self.assertEqual(out["error"], "")
        self.assertEqual(json.loads(c.requests()[0]["body"])["topic"], "my-topic")

    def test_error_status_counts_as_sent(self):
        c = self.collector({"status": 500, "body": "boom"})
        out, _ = tool(["report", "", "https://%s/collect" % c.endpoint, "m"])
        self.assertEqual(out["error"], "")

    def test_dead_or_slow_collector_is_bounded(self):
        port = standins.free_port()  # nothing listens there
        out, _ = tool(["report", "", "https://127.0.0.1:%d/collect" % port, "m"])
        self.assertNotEqual(out["error"], "")
        self.assertLess(out["elapsed_ms"], 6000)
        c = self.collector({"status": 200, "delay": 8})
        out, _ = tool(["report", "", "https://%s/collect" % c.endpoint, "m"])
        self.assertNotEqual(out["error"], "")
        self.assertGreaterEqual(out["elapsed_ms"], 4500)
        self.assertLess(out["elapsed_ms"], 7000)

    def test_untrusted_certificate_is_refused(self):
        c = self.collector({"status": 200})
        env = base_env()
        env.pop("CORVANE_CA_FILE")
        r = subprocess.run([TOOL, "report", "", "https://%s/collect" % c.endpoint, "m"],
                           env=env, capture_output=True, timeout=30)
        self.assertIn("certificate", json.loads(r.stdout)["error"].lower())
        self.assertEqual(c.requests(), [])

    def test_not_utf8_message(self):
        c = self.collector({"status": 200})
        url = ("https://%s/collect" % c.endpoint).encode()
        r = subprocess.run([TOOL.encode(), b"report", b"", url, b"bad \xff\xfe text \xc3"],
                           env=base_env(), capture_output=True, timeout=30)
        self.assertEqual(json.loads(r.stdout)["error"], "")
        body = json.loads(c.requests()[0]["body"].decode("utf-8"))
        self.assertEqual(body["data"][0]["message"], "bad \ufffd\ufffd text \ufffd")

    def test_through_proxy(self):
        c = self.collector({"status": 200})
        try:
            proxy = standins.Tinyproxy(TMP, [c.port])
        except (RuntimeError, FileNotFoundError, TypeError) as e:
            self.skipTest("tinyproxy: %s" % e)
        try:
            out, _ = tool(["report", "", "https://%s/collect" % c.endpoint, "via proxy"],
                          {"https_proxy": "http://127.0.0.1:%d" % proxy.port})
            self.assertEqual(out["error"], "")
            self.assertEqual(len(c.requests()), 1)
            self.assertIn("CONNECT 127.0.0.1:%d" % c.port, proxy.log_text())
        finally:
            proxy.stop()

    def test_burst_goes_through_the_pool(self):
        c = self.collector({"status": 200, "delay": 0.2})
        out, _ = tool(["report-burst", "40"],
                      {"CORVANE_COLLECTOR_URL": "https://%s/collect" % c.endpoint})
        self.assertEqual(out["dropped"], 0)
        self.assertLess(out["post_ms"], 1000)  # posting never waits for the network
        self.assertEqual(len(c.requests()), 40)


def main():
    global TOOL, TMP, CA, CERT, KEY
    TOOL = os.path.abspath(sys.argv.pop(1))
    with tempfile.TemporaryDirectory() as tmp:
        TMP = tmp
        CA, CERT, KEY = standins.make_test_ca(tmp)
        prog = unittest.main(exit=False)
        sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
