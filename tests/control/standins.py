"""Stand-ins for the client's outside services, all on 127.0.0.1 and all stopped by the test
that started them: an HTTPS controller and collector (http.server with ssl, a test CA made at
test time), UDP access points that echo the ping text after a delay, a public-address pong
server, tinyproxy, dnsmasq. Every HTTPS request is recorded as one JSON line.
"""
import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from loopback_ports import free_port, free_udp_port, free_udp_tcp_port  # noqa: E402,F401


def make_test_ca(directory):
    """A CA and a server certificate for 127.0.0.1 and localhost; returns (ca, cert, key)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "server.ext")
    q = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                    "-out", ca_key], **q)
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", ca_key, "-subj",
                    "/CN=corvane test CA", "-days", "2", "-sha256", "-out", ca], **q)
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                    "-out", key], **q)
    subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=127.0.0.1",
                    "-out", csr], **q)
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext,
                    "-out", cert], **q)
    return ca, cert, key


class HttpsStandin:
    """Answers every POST from a script: path -> {"status", "body" (text or JSON value),
    "delay" (s), "size" (pad the body to this many bytes)}; "*" is the fallback."""

    def __init__(self, cert, key, log_path, script=None):
        self.script = script or {}
        self.log_path = log_path
        self.lock = threading.Lock()
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                record = {"time": time.time(), "port": standin.port, "method": "POST",
                          "path": self.path, "headers": dict(self.headers.items()),
                          "body_b64": base64.b64encode(body).decode()}
                with standin.lock, open(standin.log_path, "a") as f:
                    f.write(json.dumps(record) + "\n")
                rule = standin.script.get(self.path, standin.script.get("*", {}))
                if rule.get("delay"):
                    time.sleep(rule["delay"])
                reply = rule.get("body", "")
                if not isinstance(reply, str):
                    reply = json.dumps(reply)
                data = reply.encode()
                if rule.get("size"):
                    data = data + b" " * max(0, rule["size"] - len(data))
                try:
                    self.send_response(rule.get("status", 200))
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            rows = [json.loads(l) for l in f]
        for r in rows:
            r["body"] = base64.b64decode(r["body_b64"])
        return [r for r in rows if r["port"] == self.port]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class UdpStandin:
    """A UDP peer on (host, port). mode "ap": echoes the datagram after `delay` seconds,
    prefixed with `prefix`, answering only the first `answer` datagrams; `forge` replaces the
    echoed Timestamp with that number (or the current time for "now"); `reply_from` sends the
    answers from another address. mode "pong": answers "PING" with `reply`."""

    def __init__(self, host, port, mode, delay=0.0, prefix=b"pong ", answer=None, forge=None,
                 reply=b"", reply_from=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.addr = self.sock.getsockname()
        self.mode, self.delay, self.prefix, self.answer = mode, delay, prefix, answer
        self.forge, self.reply = forge, reply
        # An optional second socket: replies come from there (a different address).
        self.reply_sock = None
        if reply_from:
            self.reply_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.reply_sock.bind(reply_from)
        self.received = 0
        self.stopping = threading.Event()
        self.timers = []
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def send(self, data, peer):
        try:
            (self.reply_sock or self.sock).sendto(data, peer)
        except OSError:
            pass

    def loop(self):
        while not self.stopping.is_set():
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            if self.answer is not None and self.received > self.answer:
                continue
            if self.mode == "pong":
                if data == b"PING":
                    self.send(self.reply, peer)
                continue
            out = data
            if self.forge is not None:
                msg = json.loads(data)
                # "now": the answer's own time, as if the ping had taken no time at all.
                msg["Timestamp"] = time.time_ns() if self.forge == "now" else self.forge
                out = json.dumps(msg).encode()
            t = threading.Timer(self.delay, self.send, (self.prefix + out, peer))
            t.daemon = True
            t.start()
            self.timers.append(t)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for t in self.timers:
            t.cancel()
        self.sock.close()
        if self.reply_sock:
            self.reply_sock.close()


def offline_env(ca, extra=None):
    """The environment for a program under test: no proxy from the caller's environment, the
    test CA, and every outside service it could fall back to pointed at a closed loopback
    port, so nothing may reach a built-in outside address."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("https_proxy", "http_proxy", "all_proxy", "no_proxy")}
    env["CORVANE_CA_FILE"] = ca
    env["CORVANE_COLLECTOR_URL"] = "https://127.0.0.1:9/collect"
    env["CORVANE_PONG_SERVERS"] = "127.0.0.1:9"
    env["CORVANE_DNS_RESOLVER"] = "127.0.0.1:9"
    for e in ("PROD", "TEST", "PRE", "INTL"):
        env["CORVANE_CONTROLLER_" + e] = "127.0.0.1:9,127.0.0.1:9"
    env.update(extra or {})
    return env


def wait_port(port, proto=socket.SOCK_STREAM, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        with socket.socket(socket.AF_INET, proto) as s:
            try:
                s.connect(("127.0.0.1", port))
                return True
            except OSError:
                time.sleep(0.05)
    return False


def stop_process(proc):
    """Ends a process this module started: politely, then for sure."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Tinyproxy:
    """tinyproxy (the program at `exe`) on 127.0.0.1, allowed to CONNECT to the given ports;
    its log is kept."""

    def __init__(self, exe, directory, connect_ports):
        self.exe = exe
        self.port = free_port()
        self.log = os.path.join(directory, "tinyproxy.log")
        conf = os.path.join(directory, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\n"
                    "LogFile \"%s\"\nLogLevel Info\nMaxClients 10\n" % (self.port, self.log))
            for p in connect_ports:
                f.write("ConnectPort %d\n" % p)
        self.proc = subprocess.Popen([self.exe, "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("tinyproxy did not start")

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        stop_process(self.proc)


class Dnsmasq:
    """dnsmasq (the program at `exe`) on 127.0.0.1:port answering only the given names, never
    forwarding."""

    def __init__(self, exe, directory, names):
        self.exe = exe
        # dnsmasq listens on TCP too: a port another test takes between the pick and its bind
        # is picked again.
        for attempt in range(5):
            self.port = free_udp_tcp_port()
            args = [self.exe, "-k", "--conf-file=/dev/null", "-p", str(self.port),
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                    "--no-hosts", "--no-daemon", "--user=root",
                    "--pid-file=" + os.path.join(directory, "dm.pid")]
            for name, addrs in names.items():
                for a in addrs:
                    args.append("--host-record=%s,%s" % (name, a))
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.3)
            if self.proc.poll() is None:
                return
            err = self.proc.stderr.read().decode()
            self.proc.stderr.close()
            if "Address already in use" not in err or attempt == 4:
                raise RuntimeError("dnsmasq did not start: " + err)

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        stop_process(self.proc)
