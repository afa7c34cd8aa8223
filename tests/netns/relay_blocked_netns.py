#!/usr/bin/env python3
"""Nothing leaves the gateway for a blocked target. Run by netns.sh --links 1: 10.0.0.1 is given
to the client namespace and routed there from the gateway namespace, where an nftables counter
counts every packet the gateway's host sends to it. A stream whose header names 10.0.0.1:80 is
refused ("blocked ip: [10 0 0 1]"), the counter stays 0, the stream ends, and a UDP exchange on
the same session afterwards shows the session lives on. A TCP connection attempt from the
gateway namespace first shows that the route and the counter work.

Usage (under netns.sh): relay_blocked_netns.py BIN_DIR PKI_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
from test_pki import write_chain  # noqa: E402

BIN, PKI = sys.argv[1], sys.argv[2]
NS_CLIENT, NS_GW = os.environ["NS_CLIENT"], os.environ["NS_GW"]
GW_ADDR, CLIENT_ADDR = os.environ["GW_ADDR_1"], os.environ["CLIENT_ADDR_1"]
GW_IF, CLIENT_IF = os.environ["GW_IF_1"], os.environ["CLIENT_IF_1"]
BLOCKED = "10.0.0.1"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def skip(why):
    print(f"relay_blocked_netns: skipped: {why}", flush=True)
    sys.exit(77)


def run(ns, *cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, text=True,
                          timeout=kw.pop("timeout", 30), **kw)


def counted():
    """Packets the gateway namespace has sent to the blocked address."""
    r = run(NS_GW, "nft", "list", "chain", "ip", "cvblocked", "out")
    m = re.search(r"counter packets (\d+) bytes (\d+)", r.stdout)
    if not m:
        raise RuntimeError(f"no counter in: {r.stdout} {r.stderr}")
    return int(m.group(1))


def main():
    if not shutil.which("nft"):
        skip("needs nft (nftables)")
    run(NS_CLIENT, "ip", "addr", "add", f"{BLOCKED}/32", "dev", CLIENT_IF).check_returncode()
    run(NS_GW, "ip", "route", "add", f"{BLOCKED}/32", "via", CLIENT_ADDR, "dev", GW_IF).check_returncode()
    ruleset = ("table ip cvblocked {\n"
               "  chain out { type filter hook output priority 0; policy accept;\n"
               f"    ip daddr {BLOCKED} counter\n  }}\n}}\n")
    r = run(NS_GW, "nft", "-f", "-", input=ruleset)
    if r.returncode != 0:
        skip(f"nftables is not usable here: {r.stderr.strip()}")

    # The route leads into the client namespace (refused there, not unreachable) and the
    # counter sees it.
    before = counted()
    probe = run(NS_GW, "python3", "-c", f"""
import socket
try:
    socket.create_connection(("{BLOCKED}", 80), timeout=3)
    print("connected")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("error", e)
""")
    print(f"probe from the gateway namespace: {probe.stdout.strip()}; counter +{counted() - before}",
          flush=True)
    check(probe.stdout.strip() == "refused", f"the probe reached the client namespace: {probe.stdout}")
    check(counted() > before, "the counter counts what leaves for the blocked address")

    tmp = tempfile.mkdtemp(prefix="relay-blocked-")
    chain = write_chain(PKI, tmp)
    # A UDP echo beside the gateway, for the exchange after the refused stream. Bounded: it
    # ends by itself after a minute.
    echo = subprocess.Popen(["ip", "netns", "exec", NS_GW, "python3", "-c", """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 7777)); s.settimeout(60)
print("ready", flush=True)
try:
    while True:
        d, a = s.recvfrom(65536); s.sendto(d, a)
except socket.timeout:
    pass
"""], stdout=subprocess.PIPE, text=True)
    echo.stdout.readline()
    gw_err = open(os.path.join(tmp, "gw.stderr"), "w+")
    gw = subprocess.Popen(["ip", "netns", "exec", NS_GW, os.path.join(BIN, "mpq-gateway"),
                           "--listen", f"{GW_ADDR}:0", "--cert", chain,
                           "--key", os.path.join(PKI, "leaf_ec.key"), "--mode", "relay"],
                          stdout=subprocess.PIPE, stderr=gw_err, text=True)
    try:
        addr = json.loads(gw.stdout.readline())["addrs"][0]
        before = counted()
        rc = run(NS_CLIENT, os.path.join(BIN, "relaycheck"), "--gw", addr, "--server-name",
                 "gw.test", "--ca", os.path.join(PKI, "ca.pem"), "--tcp", f"{BLOCKED}:80",
                 "--udp", "127.0.0.1:7777", "--count", "5", timeout=60)
        lines = [l for l in rc.stdout.splitlines() if l.startswith("{")]
        out = json.loads(lines[-1]) if lines else {}
        sent = counted() - before
        print(f"relaycheck: {json.dumps(out)}", flush=True)
        print(f"packets to {BLOCKED} while the session ran: {sent}", flush=True)
        check(sent == 0, f"nothing left for {BLOCKED}: {sent} packets")
        check(out.get("bytes") == 0, f"the refused stream gave no bytes: {out} {rc.stderr}")
        check(out.get("then", {}).get("ok") is True,
              f"the session lives on: the UDP exchange after it: {out} {rc.stderr}")
    finally:
        gw.terminate()
        try:
            gw.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            gw.kill()
            gw.communicate()
        echo.kill()
        echo.wait()
    gw_err.seek(0)
    stderr = gw_err.read()
    check("blocked ip: [10 0 0 1]" in stderr, f"the refusal is logged:\n{stderr[-2000:]}")
    for who, text in (("gateway", stderr), ("relaycheck", rc.stderr)):
        check("Sanitizer" not in text, f"{who} sanitizer report:\n{text[-3000:]}")
    check(counted() == before, "nothing left for the blocked address up to the gateway's end")
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
