#!/usr/bin/env python3
"""The client core over two shaped links in network namespaces (run by tests/netns/netns.sh
--links 2): core-harness in the client namespace with both interfaces, mpq-gateway --mode relay
in the gateway namespace beside an HTTP server, two UDP echoes and a TCP hold server.

  - curl --socks5-hostname (the name resolved by the gateway's LookupIP) and curl --socks5 (an IP
    target) fetch a file byte for byte (sha256) in Bonding mode; nftables counters in the client
    namespace show both links carrying the download;
  - PySocks UDP to two echoes through a datagram flow and through a stream: every reply carries
    the echo's own address as its source;
  - a Direct rule: curl reaches the server across link 1 from the client's own address (the
    server's log) and the gateway opens no flow for it, while a flow beside it is relayed;
  - Global flows ride the control channel's session; FastSwitching, Redundant and Bonding flows
    ride a session of their own (the gateway's connection IDs);
  - with --t2acc and empty lists curl still works, directly, and the gateway sees no TCP flow.

Usage (under netns.sh --links 2): core_netns.py BIN_DIR PKI_DIR [MIB]
"""
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "session"))
sys.path.insert(0, os.path.join(here, ".."))
from oracle_require import find_program, missing_module, missing_program, required  # noqa: E402
from test_pki import write_chain  # noqa: E402

BIN, PKI = sys.argv[1], sys.argv[2]
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 64
NS_CLIENT, NS_GW = os.environ["NS_CLIENT"], os.environ["NS_GW"]
GW_ADDR, CLIENT_ADDR = os.environ["GW_ADDR_1"], os.environ["CLIENT_ADDR_1"]
TOKEN = "netns-T0KEN-%d" % os.getpid()
HTTP_PORT, ECHO_PORTS, GW_PORT = 8000, (7777, 7778), 4433
NFT_TABLE = "cvcore%d" % os.getpid()
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def unavailable(why):
    if required():
        print(f"core_netns: FAILED: {why} (CORVANE_REQUIRE_ORACLES=1)", flush=True)
        sys.exit(1)
    print(f"core_netns: skipped: {why}", flush=True)
    sys.exit(77)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def run(ns, *cmd, timeout=60, **kw):
    return subprocess.run(in_ns(ns, *cmd), capture_output=True, text=True, timeout=timeout, **kw)


RUNNING = []  # harnesses of the current case, ended when it ends


class CaseFailed(Exception):
    pass


def case(name, fn, *args):
    """Runs one case; a case that cannot go on is one failure, and the next case runs."""
    try:
        fn(*args)
    except (CaseFailed, subprocess.TimeoutExpired) as e:
        check(False, f"{name}: {e}")
    finally:
        while RUNNING:
            RUNNING.pop().stop()


class Proc:
    """A program in a namespace with its stdout and stderr in files; ended by stop()."""

    def __init__(self, tmp, name, ns, *cmd):
        self.name = name
        self.out_path = os.path.join(tmp, name + ".out")
        self.err_path = os.path.join(tmp, name + ".err")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen(in_ns(ns, *cmd), stdout=self.out, stderr=self.err,
                                  stdin=subprocess.DEVNULL)

    def lines(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_line(self, pred, timeout=30):
        """The first stdout line that pred accepts, or None once the time is up or it ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines():
                if pred(line):
                    return line
            if self.p.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stop(self, timeout=20):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.out.closed:
            return
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()
        text = self.stderr()
        check("Sanitizer" not in text, f"{self.name} sanitizer report:\n{text[-3000:]}")


class Gateway(Proc):
    def __init__(self, tmp, chain):
        super().__init__(tmp, "gateway", NS_GW, os.path.join(BIN, "mpq-gateway"), "--quiet",
                         "--listen", f"{GW_ADDR}:{GW_PORT}", "--cert", chain,
                         "--key", os.path.join(PKI, "leaf_ec.key"), "--mode", "relay",
                         "--control-token", TOKEN,
                         "--lookup", "files.test=127.0.0.1", "--lookup", f"direct.test={GW_ADDR}")
        if not self.wait_line(lambda l: '"listening"' in l):
            raise RuntimeError("gateway did not start: " + self.stderr()[-2000:])

    def events(self, since=0):
        out = []
        for line in self.lines()[since:]:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


class Harness(Proc):
    def __init__(self, tmp, label, *args):
        super().__init__(tmp, "harness-" + label, NS_CLIENT, os.path.join(BIN, "core-harness"),
                         "--gateway", f"{GW_ADDR}:{GW_PORT}", "--token", TOKEN,
                         "--ifaces", "c1,c2", "--socks5", "127.0.0.1:0",
                         "--server-name", "gw.test", "--ca", os.path.join(PKI, "ca.pem"), *args)
        RUNNING.append(self)
        line = self.wait_line(lambda l: l.startswith("listening ")
                              or l.startswith("core-harness: start failed"), timeout=60)
        self.socks = line.split()[1] if line and line.startswith("listening ") else None
        if not self.socks:
            self.stop()
            raise CaseFailed(f"harness {label} did not start: {line}\n{self.stderr()[-2000:]}")


def curl(tmp, socks, proxy_flag, url, name):
    """Fetches url through the SOCKS5 listener; the sha256 of what came, or None."""
    path = os.path.join(tmp, name)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    r = subprocess.run(in_ns(NS_CLIENT, "curl", "-sS", "--max-time", "120", proxy_flag, socks,
                             "-o", path, url), capture_output=True, text=True, timeout=150, env=env)
    if not check(r.returncode == 0, f"curl {proxy_flag} {url}: exit {r.returncode} {r.stderr}"):
        return None
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    os.unlink(path)
    return h.hexdigest()


def link_bytes():
    """Bytes of the gateway's datagrams that reached the client namespace, per link."""
    r = run(NS_CLIENT, "nft", "list", "chain", "inet", NFT_TABLE, "in")
    got = {}
    for dev in ("c1", "c2"):
        m = re.search(rf'iifname "{dev}" udp sport {GW_PORT} counter packets \d+ bytes (\d+)',
                      r.stdout)
        got[dev] = int(m.group(1)) if m else -1
    return got


PYSOCKS_CLIENT = r"""
import json, socket, sys
import socks
host, port = sys.argv[1].rsplit(":", 1)
targets = [("127.0.0.1", int(p)) for p in sys.argv[2].split(",")]
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, host, int(port))
s.settimeout(3)
res = []
for i in range(12):
    t = targets[i % len(targets)]
    msg = b"m%d-to-%d" % (i, t[1])
    got = None
    for _ in range(5):  # a datagram may be lost: bounded resends
        s.sendto(msg, t)
        try:
            while True:
                d, a = s.recvfrom(2048)
                if d.endswith(msg):
                    got = (d.decode(), list(a))
                    break
        except socket.timeout:
            continue
        break
    res.append({"sent_to": list(t), "reply": got})
print(json.dumps(res))
"""

ECHO_SERVER = r"""
import select, socket, sys, time
socks = []
for p in sys.argv[1].split(","):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(p)))
    socks.append(s)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for s in select.select(socks, [], [], 1)[0]:
        d, a = s.recvfrom(65536)
        s.sendto(b"%d:" % s.getsockname()[1] + d, a)
"""


def flows(evs, proto=None):
    return [e for e in evs
            if e.get("event") == "flow_opened" and (proto is None or e["proto"] == proto)]


def looked_up(evs, host):
    return any(e.get("event") == "control_call" and e.get("method") == "Control.LookupIP"
               and f'"{host}"' in e.get("detail", "") for e in evs)


class Cases:
    def __init__(self, tmp, gw, httpd, want):
        self.tmp, self.gw, self.httpd, self.want = tmp, gw, httpd, want

    def fetch(self, h, flag, url, name="small"):
        got = curl(self.tmp, h.socks, flag, url, name + ".got")
        check(got == self.want[name], f"{flag} {url}: the file arrived changed")

    def bonding(self):
        """A name target and an IP target, byte for byte, the download over both links."""
        mark = len(self.gw.lines())
        h = Harness(self.tmp, "bonding", "--mode", "bonding")
        for flag, url in (("--socks5-hostname", f"http://files.test:{HTTP_PORT}/blob?by=name"),
                          ("--socks5", f"http://127.0.0.1:{HTTP_PORT}/blob?by=ip")):
            before = link_bytes()
            t0 = time.monotonic()
            self.fetch(h, flag, url, "blob")
            secs = time.monotonic() - t0
            after = link_bytes()
            per = {d: after[d] - before[d] for d in after}
            print(f"{flag}: {MIB} MiB in {secs:.1f} s; bytes from the gateway by link: {per}",
                  flush=True)
            for d in ("c1", "c2"):
                check(per[d] > 0.05 * (MIB << 20), f"{flag}: link {d} carried too little: {per}")
        h.stop()
        evs = self.gw.events(mark)
        dsts = [f["dst"] for f in flows(evs, "tcp")]
        check(dsts.count(f"127.0.0.1:{HTTP_PORT}") == 2, f"bonding: the gateway's TCP flows: {dsts}")
        check(looked_up(evs, "files.test"), "bonding: the name did not go to the gateway's LookupIP")

    def udp(self, label, *args):
        """PySocks to two echoes; every reply from the echo it was sent to."""
        mark = len(self.gw.lines())
        h = Harness(self.tmp, "udp-" + label, "--mode", "bonding", *args)
        r = subprocess.run(in_ns(NS_CLIENT, "/usr/bin/python3", "-c", PYSOCKS_CLIENT, h.socks,
                                 ",".join(map(str, ECHO_PORTS))),
                           capture_output=True, text=True, timeout=120)
        h.stop()
        try:
            res = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise CaseFailed(f"UDP {label}: PySocks gave no result: {r.stdout} {r.stderr}")
        answered = [x for x in res if x["reply"]]
        # A datagram may be lost even after the resends; nearly all must come back.
        check(len(answered) >= 10, f"UDP {label}: {len(answered)} of {len(res)} answered: {res}")
        for x in answered:
            port = x["sent_to"][1]
            check(x["reply"][1] == ["127.0.0.1", port] and x["reply"][0].startswith(f"{port}:"),
                  f"UDP {label}: a reply with a wrong source: {x}")
        print(f"UDP {label}: {len(answered)} of {len(res)} echoed, each from its own echo",
              flush=True)
        udp = flows(self.gw.events(mark), "udp")
        check(len(udp) >= 1, f"UDP {label}: the gateway relayed no association")

    def direct(self):
        """A Direct rule for the gateway host's own address: curl reaches the server across
        link 1 from the client's address and the gateway opens no flow for it; a flow beside it
        is relayed."""
        mark = len(self.gw.lines())
        h = Harness(self.tmp, "direct", "--mode", "bonding", "--direct", f"{GW_ADDR}/32")
        self.fetch(h, "--socks5", f"http://{GW_ADDR}:{HTTP_PORT}/small?road=direct")
        self.fetch(h, "--socks5", f"http://127.0.0.1:{HTTP_PORT}/small?road=relayed")
        h.stop()
        dsts = [f["dst"] for f in flows(self.gw.events(mark))]
        check(not any(GW_ADDR in d for d in dsts), f"direct rule: the gateway saw {dsts}")
        check(f"127.0.0.1:{HTTP_PORT}" in dsts, f"direct rule: the other flow was not relayed: {dsts}")
        log = self.httpd.stderr()
        check(re.search(rf"^{re.escape(CLIENT_ADDR)} .*GET /small\?road=direct", log, re.M),
              f"direct rule: the server did not see the client's own address:\n{log[-1500:]}")

    def pool(self, mode):
        """Global flows ride the control channel's session; other modes' a session of their own."""
        mark = len(self.gw.lines())
        h = Harness(self.tmp, "pool-" + mode, "--mode", mode)
        for i in range(3):
            self.fetch(h, "--socks5", f"http://127.0.0.1:{HTTP_PORT}/small?{mode}{i}")
        h.stop()
        evs = self.gw.events(mark)
        def auths(method):
            return {e["cid"] for e in evs
                    if e.get("event") == "control_auth" and e.get("method") == method}
        ctl, reported = auths("Control.Auth"), auths("Control.ReportNewSession")
        fl = {f["cid"] for f in flows(evs, "tcp")}
        opened = {e["cid"] for e in evs if e.get("event") == "session_opened"}
        print(f"{mode}: control session {sorted(ctl)}, flow sessions {sorted(fl)}, "
              f"reported {sorted(reported)}, sessions opened {len(opened)}", flush=True)
        check(len(ctl) == 1 and len(fl) == 1, f"{mode}: one control and one flow session: {ctl} {fl}")
        if mode == "global":
            check(fl == ctl and not reported, f"global: flows off the control session: {ctl} {fl}")
        else:
            check(fl.isdisjoint(ctl) and len(opened) == 2,
                  f"{mode}: flows share the control session: {ctl} {fl} {opened}")
            check(reported == fl, f"{mode}: the flows' session was not reported once: {reported}")

    def t2acc(self):
        """T2 with empty lists: nothing is whitelisted, so flows go directly; the name is still
        resolved by the gateway."""
        mark = len(self.gw.lines())
        h = Harness(self.tmp, "t2acc", "--mode", "bonding", "--t2acc")
        self.fetch(h, "--socks5-hostname", f"http://direct.test:{HTTP_PORT}/small?road=t2")
        h.stop()
        evs = self.gw.events(mark)
        check(not flows(evs, "tcp"), f"t2acc: the gateway saw TCP flows: {flows(evs, 'tcp')}")
        check(looked_up(evs, "direct.test"), "t2acc: the name was not looked up at the gateway")
        check(re.search(rf"^{re.escape(CLIENT_ADDR)} .*GET /small\?road=t2", self.httpd.stderr(),
                        re.M), "t2acc: the server did not see the client's own address")


def main():
    for prog in ("curl", "nft"):
        if not find_program(prog):
            unavailable(missing_program(prog))
    if subprocess.run(["/usr/bin/python3", "-c", "import socks"], capture_output=True).returncode:
        unavailable(missing_module("socks", "python3-socks"))
    if not os.access(os.path.join(BIN, "core-harness"), os.X_OK):
        print("core_netns: FAILED: core-harness is not built", flush=True)
        sys.exit(1)
    r = run(NS_CLIENT, "nft", "-f", "-", input=(
        f"table inet {NFT_TABLE} {{\n"
        "  chain in { type filter hook input priority 0; policy accept;\n"
        f'    iifname "c1" udp sport {GW_PORT} counter\n'
        f'    iifname "c2" udp sport {GW_PORT} counter\n  }}\n}}\n'))
    if r.returncode != 0:
        unavailable(f"nftables is not usable here: {r.stderr.strip()}")

    tmp = tempfile.mkdtemp(prefix="core-netns-")
    chain = write_chain(PKI, tmp)
    www = os.path.join(tmp, "www")
    os.mkdir(www)
    rnd = random.Random(33)
    want = {}
    for name, size in (("blob", MIB << 20), ("small", 256 << 10)):
        data = rnd.randbytes(size)
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
        want[name] = hashlib.sha256(data).hexdigest()

    procs = []
    try:
        # On every address of the gateway namespace; its log names each request's client.
        httpd = Proc(tmp, "httpd", NS_GW, "/usr/bin/python3", "-m", "http.server", str(HTTP_PORT),
                     "--bind", "0.0.0.0", "--directory", www)
        procs.append(httpd)
        echo = Proc(tmp, "echo", NS_GW, "/usr/bin/python3", "-u", "-c", ECHO_SERVER,
                    ",".join(map(str, ECHO_PORTS)), "300")
        procs.append(echo)
        gw = Gateway(tmp, chain)
        procs.append(gw)
        if not echo.wait_line(lambda l: l == "ready", 10):
            raise RuntimeError("the UDP echo did not start")
        probe = f"import socket; socket.create_connection(('127.0.0.1', {HTTP_PORT}), 1)"
        for _ in range(100):
            if run(NS_GW, "/usr/bin/python3", "-c", probe).returncode == 0:
                break
            time.sleep(0.1)

        c = Cases(tmp, gw, httpd, want)
        case("bonding", c.bonding)
        case("udp datagram", c.udp, "datagram", "--udp-datagram")
        case("udp stream", c.udp, "stream")
        case("direct rule", c.direct)
        for mode in ("global", "fastswitching", "redundant", "bonding"):
            case("pool " + mode, c.pool, mode)
        case("t2acc", c.t2acc)
    finally:
        for p in reversed(procs):
            p.stop()
    if failures:
        print(f"core_netns: {len(failures)} failures (files in {tmp})", flush=True)
        sys.exit(1)
    subprocess.run(["rm", "-rf", tmp])
    print("core_netns: ok", flush=True)


if __name__ == "__main__":
    main()
