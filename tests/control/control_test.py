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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]
import oracle_require  # noqa: E402
import standins  # noqa: E402

TOOL = None
TMP = None
CA = CERT = KEY = None


def base_env(extra=None):
    return standins.offline_env(CA, extra)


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
        exe = oracle_require.require_program(self, "tinyproxy")
        proxy = standins.Tinyproxy(exe, TMP, [c.port])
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


def ok_reply(data):
    return {"status": 200, "body": {"code": 0, "message": "ok", "data": data}}


def ap_info(addr, cluster, weight=0, line_type=0):
    return {"region": "r", "az": "z", "public_addr": addr, "detect_addr": addr.split(":")[0] +
            ":7001", "vendor": 1, "cluster_id": cluster, "weight": weight, "line_type": line_type}


class Registration(unittest.TestCase):
    def setUp(self):
        self.log = os.path.join(TMP, "controller-%s.jsonl" % self.id())
        self.standins = []
        self.pong = standins.UdpStandin("127.0.0.1", 0, "pong", reply=b"203.0.113.9:5555\tx")
        self.standins.append(self.pong)
        self.pong_addr = "127.0.0.1:%d" % self.pong.addr[1]

    def tearDown(self):
        for s in self.standins:
            s.stop()

    def controller(self, script):
        s = standins.HttpsStandin(CERT, KEY, self.log, script)
        self.standins.append(s)
        return s

    def sdk_data(self, recommend):
        return {"token": "tok-1", "access_info": [], "recommend_access_info": recommend,
                "expire_time": 99, "ip_library": "lib", "ip_library_expire_time": 7,
                "pong_server_list": [self.pong_addr]}

    def register(self, endpoints, request, rec=True):
        out, r = tool(["register", ",".join(endpoints), json.dumps(request), "1" if rec else "0"])
        return out, r.stdout.decode(errors="replace")

    def test_sdk_variant_exact_request(self):
        rec = [ap_info("127.0.0.5:443", "A"), ap_info("127.0.0.6:443", "A")]
        c = self.controller({"/mp/sdkRegister": ok_reply(self.sdk_data(rec))})
        out, log = self.register([c.endpoint], {"data_key": "key1", "uuid": "dev1",
                                                "device_id": "dev1", "gw_id": ""})
        self.assertEqual(out["error"], "", log)
        reqs = c.requests()
        self.assertEqual([r["path"] for r in reqs], ["/mp/sdkRegister"])
        self.assertEqual(reqs[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(reqs[0]["body"].decode(),
                         '{"data_key":"key1","uuid":"dev1","kolt_ip":"","device_id":"",'
                         '"app_id":"","sign":"","action":0,"gw_id":""}')
        self.assertTrue(out["is_registered"])
        self.assertEqual(out["token"], "tok-1")
        self.assertEqual(out["code"], 0)
        self.assertEqual(out["ip_library"], "lib")
        self.assertEqual(out["real_addr"], "203.0.113.9:5555")
        self.assertIn("detected real public IP: 203.0.113.9:5555", log)
        self.assertIn("register from controller", log)
        # The recommended list is kept in the controller's order; no latency probe ran.
        self.assertEqual([i["public_addr"] for i in out["public_infos"]],
                         ["127.0.0.5:443", "127.0.0.6:443"])
        self.assertNotIn("AccessPoint", log)
        self.assertEqual(out["pong_servers"], [self.pong_addr])

    def test_app_variant_and_edge_names(self):
        rec = [ap_info("localhost:4433", "A", line_type=1), ap_info("127.0.0.8:443", "A", 0, 2),
               ap_info("localhost:443", "A", line_type=0)]
        c = self.controller({"/mp/registerForApp": ok_reply(self.sdk_data(rec))})
        req = {"data_key": "dk-SECRET", "uuid": "u1", "device_id": "u1", "app_id": "app1",
               "sign": "s3cr3t-SIGN", "gw_id": "gw7"}
        out, log = self.register([c.endpoint], req)
        self.assertEqual(out["error"], "", log)
        self.assertEqual([list(p) for p in json.loads(c.requests()[0]["body"],
                                                      object_pairs_hook=list)],
                         [["data_key", ""], ["uuid", ""], ["kolt_ip", ""], ["device_id", "u1"],
                          ["app_id", "app1"], ["sign", "s3cr3t-SIGN"], ["action", 1],
                          ["gw_id", "gw7"]])
        # A name of an edge entry becomes its address; an address or line type 0 stays.
        self.assertEqual([i["public_addr"] for i in out["public_infos"]],
                         ["127.0.0.1:4433", "127.0.0.8:443", "localhost:443"])
        self.assertEqual(out["detect_infos"][0]["public_addr"], "127.0.0.1:4433")
        for secret in ("s3cr3t-SIGN", "dk-SECRET"):
            self.assertNotIn(secret, log)
        req["gw_id"] = ""
        self.register([c.endpoint], req)
        self.assertEqual(json.loads(c.requests()[1]["body"])["action"], 0)

    def test_kolt_variant_and_failed_choice_keeps_token(self):
        data = self.sdk_data([ap_info("127.0.0.5:443", "A")])
        data["access_info"] = []
        c = self.controller({"/mp/registerForKolt": ok_reply(data)})
        out, log = self.register([c.endpoint], {"data_key": "k", "uuid": "u", "kolt_ip": "1.2.3.4",
                                                "device_id": "u"})
        self.assertEqual(json.loads(c.requests()[0]["body"]),
                         {"data_key": "k", "uuid": "u", "kolt_ip": "1.2.3.4", "device_id": "",
                          "app_id": "", "sign": "", "action": 0, "gw_id": ""})
        # kolt takes neither the recommended list nor the pong list: the latency choice runs
        # over an empty candidate list and fails.
        self.assertEqual(out["error"], "all AccessPoint udpping failed")
        self.assertEqual(out["code"], -28)
        self.assertEqual(out["token"], "tok-1")
        self.assertFalse(out["is_registered"])
        self.assertIn("all AccessPoint udpping failed.", log)

    def test_endpoint_loop_codes(self):
        dead = "127.0.0.1:%d" % standins.free_port()
        ok = self.controller({"*": ok_reply(self.sdk_data([ap_info("127.0.0.5:443", "A")]))})
        six = self.controller({"*": {"status": 500, "body": {"code": 6, "message": "full"}}})
        five_a = self.controller({"*": {"body": {"code": 5, "message": "first"}}})
        five_b = self.controller({"*": {"body": {"code": 5, "message": "second"}}})
        bad = self.controller({"*": {"body": "not json"}})
        big = self.controller({"*": dict(ok_reply(self.sdk_data([])), size=5 << 20)})
        req = {"data_key": "k", "uuid": "u"}
        # First unreachable, second answers: success, code 0.
        out, _ = self.register([dead, ok.endpoint], req)
        self.assertEqual((out["error"], out["code"], out["token"]), ("", 0, "tok-1"))
        # Code 6 stops the loop: the next endpoint is never asked.
        out, log = self.register([six.endpoint, ok.endpoint], req)
        self.assertEqual(out["error"], "reponse code is 6, msg is full")
        self.assertEqual((out["code"], out["error_msg"]), (-21, "reponse code is 6, msg is full"))
        self.assertEqual(len(ok.requests()), 1)
        self.assertIn("Failed to sdkRegisterResponse Data: reponse code is 6, msg is full", log)
        # Both answer 5: the second's error, the code stays 0 (or -12 after a failed exchange).
        out, _ = self.register([five_a.endpoint, five_b.endpoint], req)
        self.assertEqual((out["error"], out["code"]), ("reponse code is 5, msg is second", 0))
        out, _ = self.register([dead, five_b.endpoint], req)
        self.assertEqual((out["error"], out["code"]), ("reponse code is 5, msg is second", -12))
        # A bad envelope goes on with the next endpoint.
        out, log = self.register([bad.endpoint, ok.endpoint], req)
        self.assertEqual(out["error"], "")
        self.assertIn("Failed to Unmarshal mprResponse: ", log)
        # A reply over the cap is refused as a failed read.
        out, log = self.register([big.endpoint], req)
        self.assertIn("larger than 4194304 bytes", out["error"])
        self.assertEqual(out["code"], -12)
        self.assertIn("Failed to read http reponse: ", log)

    def test_config_queries_and_activation(self):
        c = self.controller({
            "/mp/getConfig": ok_reply({"mp_acc_enable": True, "sla_config": {},
                                       "multi_operator_enable": True, "expire_time": 1}),
            "/mp/getConfigForApp": ok_reply({"multi_operator_enable": False}),
            "/mp/activeDevice": ok_reply({"data_key": "dk-from-activation"}),
        })
        out, _ = tool(["multiop", c.endpoint, "dk1"])
        self.assertEqual(out, {"enabled": True, "error": ""})
        out, _ = tool(["multiop-app", c.endpoint, "app1", "sign-as-device"])
        self.assertEqual(out, {"enabled": False, "error": ""})
        out, _ = tool(["activate", c.endpoint, json.dumps({"vendor": "v", "sn": "s"})])
        self.assertEqual(out, {"data_key": "dk-from-activation", "error": ""})
        bodies = [(r["path"], r["body"].decode()) for r in c.requests()]
        self.assertEqual(bodies, [
            ("/mp/getConfig", '{"data_key":"dk1","mode":2,"sdk_version":"","device_brand":"",'
                              '"device_model":"","device_version":""}'),
            ("/mp/getConfigForApp", '{"app_id":"app1","device_id":"sign-as-device","mode":0,'
                                    '"sdk_version":"","device_brand":"","device_model":"",'
                                    '"device_version":""}'),
            ("/mp/activeDevice", '{"vendor": "v", "sn": "s"}'),
        ])
        bad = self.controller({"*": ok_reply({"multi_operator_enable": "yes"})})
        out, r = tool(["multiop", bad.endpoint, "dk1"])
        self.assertFalse(out["enabled"])
        self.assertIn("Failed to Unmarshal GetConfigResponse: ", r.stdout.decode())


class AccessPoints(unittest.TestCase):
    def setUp(self):
        import random
        self.net = "127.%d.%d." % (random.randint(20, 250), random.randint(1, 250))
        self.standins = []

    def tearDown(self):
        for s in self.standins:
            s.stop()

    def ap(self, last, **kw):
        s = standins.UdpStandin(self.net + str(last), 8888, "ap", **kw)
        self.standins.append(s)
        return self.net + str(last) + ":443"

    def test_choice_by_cluster_and_mends(self):
        a_slow = self.ap(2, delay=0.120)
        a_fast = self.ap(3, delay=0.005)
        b_mid = self.ap(4, delay=0.060)
        # Would win on its forged or foreign answers without the mends.
        b_forged = self.ap(5, delay=0.060, forge="now")
        b_past = self.ap(6, delay=0.0, forge=1)
        b_other = self.ap(7, delay=0.0, reply_from=(self.net + "8", 8888))
        a_half = self.ap(9, delay=0.0, prefix=b"", answer=5)
        a_weak = self.ap(10, delay=0.0)
        cands = [{"public_addr": a_slow, "cluster_id": "A"},
                 {"public_addr": a_fast, "cluster_id": "A"},
                 {"public_addr": b_mid, "cluster_id": "B"},
                 {"public_addr": b_forged, "cluster_id": "B"},
                 {"public_addr": b_past, "cluster_id": "B"},
                 {"public_addr": b_other, "cluster_id": "B"},
                 {"public_addr": a_half, "cluster_id": "A", "weight": 3.7},
                 {"public_addr": a_weak, "cluster_id": "A", "weight": 0.5}]
        out, r = tool(["apcheck", "8888", json.dumps(cands)])
        log = r.stdout.decode()
        self.assertEqual(out["error"], "", log)
        chosen = [i["public_addr"] for i in out["public_infos"]]
        # Cluster A holds the best; B is dropped although b_mid beats a_slow; weight 0.5
        # scores 0; an access point that answers 5 of 20 pings still counts.
        self.assertEqual(set(chosen), {a_half, a_fast, a_slow}, log)
        self.assertEqual([c for c in chosen if c != a_half], [a_fast, a_slow])
        self.assertEqual(out["detect_infos"], out["public_infos"])
        for name in (b_forged, b_past, b_other):
            self.assertIn("AccessPoint %s min RTT = 0s avg RTT = 0s" % name, log)

    def test_no_answer_fails(self):
        port = standins.free_udp_port()
        out, _ = tool(["apcheck", str(port), json.dumps([{"public_addr": "127.0.0.1:1",
                                                          "cluster_id": "A"}])])
        self.assertEqual(out["error"], "all AccessPoint udpping failed")


class PublicAddress(unittest.TestCase):
    def test_reply_only_from_probed_servers(self):
        good = standins.UdpStandin("127.0.0.1", 0, "pong", reply=b"203.0.113.9:5555\tmore")
        rogue_port = standins.free_udp_port()
        rogue = standins.UdpStandin("127.0.0.1", 0, "pong", reply=b"198.51.100.66:1",
                                    reply_from=("127.0.0.1", rogue_port))
        try:
            rg, gd = "127.0.0.1:%d" % rogue.addr[1], "127.0.0.1:%d" % good.addr[1]
            out, _ = tool(["publicip", rg + "," + gd])
            self.assertEqual(out["public_ip"], "203.0.113.9:5555")
            out, r = tool(["publicip", rg])
            self.assertEqual(out["public_ip"], "")
            self.assertIn("failed to detect public IP: timeout after 3s", r.stdout.decode())
        finally:
            good.stop()
            rogue.stop()


class DnsFallback(unittest.TestCase):
    def test_against_dnsmasq(self):
        exe = oracle_require.require_program(self, "dnsmasq")
        dm = standins.Dnsmasq(exe, TMP, {"gw.test": ["127.0.0.7"],
                                         "two.test": ["127.0.0.8", "127.0.0.9"]})
        try:
            out, _ = tool(["dns", "gw.test", dm.address])
            self.assertEqual(out, {"addrs": ["127.0.0.7"], "error": ""})
            out, _ = tool(["dns", "two.test.", dm.address])
            self.assertEqual(sorted(out["addrs"]), ["127.0.0.8", "127.0.0.9"])
            out, _ = tool(["dns", "none.test", dm.address])
            self.assertNotEqual(out["error"], "")
        finally:
            dm.stop()

    def test_bad_names_never_sent(self):
        sink = standins.UdpStandin("127.0.0.1", 0, "pong", reply=b"")
        try:
            for name in ("a..b", "x" * 64 + ".test", "", ".", "a." * 130):
                out, _ = tool(["dns", name, "127.0.0.1:%d" % sink.addr[1]])
                self.assertIn("invalid domain name", out["error"], name)
            time.sleep(0.2)
            self.assertEqual(sink.received, 0)
        finally:
            sink.stop()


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
