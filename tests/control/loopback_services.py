#!/usr/bin/env python3
"""Loopback stand-ins for every outside service the client may call (controller, collector,
public-address probes, DNS fallback), for a client run that must not reach off the machine.

Prints the settings that point the client at them as shell lines (`export NAME=VALUE`), then a
line "ready", and serves until SIGTERM or SIGINT. Requests are logged to DIR/services.jsonl.

usage: loopback_services.py DIR
"""
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standins import HttpsStandin, UdpStandin, make_test_ca  # noqa: E402

OK_REPLY = {"code": 0, "message": "ok", "data": {}}


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    ca, cert, key = make_test_ca(work)
    log = os.path.join(work, "services.jsonl")
    https = HttpsStandin(cert, key, log, {"*": {"status": 200, "body": OK_REPLY}})
    pong = UdpStandin("127.0.0.1", 0, "pong", reply=b"127.0.0.1\t")
    # Takes DNS queries and answers nothing: a fallback query stays on the machine and fails.
    dns = UdpStandin("127.0.0.1", 0, "pong")
    settings = {
        "CORVANE_CA_FILE": ca,
        "CORVANE_COLLECTOR_URL": "https://%s/collect" % https.endpoint,
        "CORVANE_PONG_SERVERS": "%s:%d" % pong.addr,
        "CORVANE_DNS_RESOLVER": "%s:%d" % dns.addr,
    }
    for env in ("PROD", "TEST", "PRE", "INTL"):
        settings["CORVANE_CONTROLLER_" + env] = "%s,%s" % (https.endpoint, https.endpoint)
    for name, value in settings.items():
        print("export %s=%s" % (name, value))
    print("ready", flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(0.5):
        pass
    https.stop()
    pong.stop()
    dns.stop()


if __name__ == "__main__":
    main()
