#!/usr/bin/python3
"""A hostile-client campaign against socks5-direct on loopback, bounded in time: 10,000
connections with random and truncated handshakes, slow clients, 5,000 idle connections,
datagrams from strangers and self-aimed nested datagrams. Then curl fetches a file through the
same server byte for byte, and the server's threads, descriptors and resident memory are
compared with where they started. Prints its figures, one line per check and
'N passed, N failed'.

usage: socks5_campaign.py BIN_DIR [SERVER_CMD...]
  SERVER_CMD: another SOCKS5 listener to run instead, with {port} for its port.
"""
import hashlib
import http.server
import os
import random
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from socks5_harness import RESULTS, check, figure, free_udp_tcp_port  # noqa: E402

BIN = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="socks5-campaign-")
RNG = random.Random(31)
# The connection pool keeps up to this many idle threads (each with its wake-up descriptor).
POOL_IDLE = 64


def proc_figures(pid):
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss


def settle(pid, want_threads, seconds=40):
    """Waits (bounded) until the server's threads fall to want_threads or below."""
    end = time.time() + seconds
    while time.time() < end:
        if proc_figures(pid)[0] <= want_threads:
            break
        time.sleep(0.25)
    return proc_figures(pid)


def random_handshakes(port, n):
    sent = refused = 0
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            refused += 1
            continue
        kind = i % 4
        if kind == 0:
            data = bytes(RNG.randrange(256) for _ in range(RNG.randrange(0, 40)))
        elif kind == 1:
            data = b"\x05" + bytes([RNG.randrange(256)])  # greeting cut short
        elif kind == 2:
            data = b"\x05\x01\x00\x05" + bytes([RNG.randrange(256)])  # request cut short
        else:
            data = b"\x05\x01\x00\x05\x01\x00\x03" + bytes([RNG.randrange(256)]) + b"x"
        try:
            s.sendall(data)
        except OSError:
            pass
        s.close()
        sent += 1
    return sent, refused


def slow_clients(port, n, seconds):
    socks = []
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            pass
    greeting = b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09"
    end = time.time() + seconds
    i = 0
    while time.time() < end and i < len(greeting):
        for s in socks:
            try:
                s.send(greeting[i:i + 1])
            except OSError:
                pass
        i += 1
        time.sleep(seconds / len(greeting))
    for s in socks:
        s.close()
    return len(socks)


def idle_connections(port, n):
    held = []
    for _ in range(n):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    time.sleep(2)
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return held, closed


def udp_header(host, port):
    return b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def strangers(port, echo_port, n):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    for i in range(n):
        u.sendto(udp_header("127.0.0.1", echo_port) + b"stranger%d" % i, ("127.0.0.1", port))
    u.settimeout(1.0)
    answered = 0
    try:
        while True:
            u.recvfrom(65536)
            answered += 1
    except OSError:
        pass
    u.close()
    return answered


def self_aimed(port, n, depth):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(b"\x05\x01\x00")
    c.recv(2)
    c.sendall(b"\x05\x03\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", u.getsockname()[1]))
    c.recv(10)
    d = b"deep"
    for _ in range(depth):
        d = udp_header("127.0.0.1", port) + d
    for _ in range(n):
        u.sendto(d, ("127.0.0.1", port))
    return u, c


def http_file():
    body = bytes(RNG.randrange(256) for _ in range(1 << 20))
    path = os.path.join(WORK, "file.bin")
    with open(path, "wb") as f:
        f.write(body)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=WORK, **kw)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, hashlib.sha256(body).hexdigest()


def curl_fetch(port, http_port):
    out = os.path.join(WORK, "got.bin")
    r = subprocess.run(["curl", "-s", "--max-time", "60", "--socks5", "127.0.0.1:%d" % port,
                        "-o", out, "http://127.0.0.1:%d/file.bin" % http_port],
                       capture_output=True, timeout=90)
    if r.returncode != 0 or not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
    if shutil.which("curl") is None:
        print("curl missing" + (": FAIL" if os.environ.get("CORVANE_REQUIRE_ORACLES") == "1"
                                else ": skipped"))
        return 1 if os.environ.get("CORVANE_REQUIRE_ORACLES") == "1" else 77
    port = free_udp_tcp_port()
    cmd = [os.path.join(BIN, "socks5-direct"), "--listen", "127.0.0.1:%d" % port,
           "--log", "error"]
    if len(sys.argv) > 2:
        cmd = [a.replace("{port}", str(port)) for a in sys.argv[2:]]
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.time()
    try:
        end = time.time() + 20
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        srv, want = http_file()
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
        echo_port = echo.getsockname()[1]

        def run_echo():
            while True:
                try:
                    d, a = echo.recvfrom(65536)
                    echo.sendto(d, a)
                except OSError:
                    return

        threading.Thread(target=run_echo, daemon=True).start()

        check("a curl fetch before the campaign", curl_fetch(port, srv.server_port) == want)
        time.sleep(1)
        base_threads, base_fds, base_rss = proc_figures(server.pid)
        figure("at rest: %d threads, %d descriptors, %d kB resident" %
               (base_threads, base_fds, base_rss))

        t = time.time()
        sent, refused = random_handshakes(port, 10000)
        figure("10000 random and truncated handshakes: %d sent, %d refused, %.1f s" %
               (sent, refused, time.time() - t))
        check("server alive after random handshakes", server.poll() is None)

        t = time.time()
        n = slow_clients(port, 200, 4.0)
        figure("%d slow clients, one byte each 0.3 s: %.1f s" % (n, time.time() - t))

        t = time.time()
        held, closed = idle_connections(port, 5000)
        peak = proc_figures(server.pid)
        figure("%d idle connections: %d closed by the server at once (handshake cap); server "
               "%d threads, %d descriptors, %d kB resident" %
               (len(held), closed, peak[0], peak[1], peak[2]))
        check("idle connections cannot pin a thread each", peak[0] < 1024 + base_threads + 16,
              "%d threads" % peak[0])
        for s in held:
            s.close()

        answered = strangers(port, echo_port, 1000)
        figure("1000 datagrams from a stranger: %d answered" % answered)
        check("a stranger's datagrams are not relayed", answered == 0)

        # The idle connections' threads end first, so what follows is measured alone.
        th0 = settle(server.pid, base_threads + POOL_IDLE)[0]
        u, c = self_aimed(port, 20, 2000)
        time.sleep(1)
        th = proc_figures(server.pid)[0]
        figure("20 self-aimed datagrams nested 2000 deep: server %d threads (%d before)" %
               (th, th0))
        check("self-aimed datagrams open no association chain", th < th0 + 16,
              "%d threads, %d before" % (th, th0))
        u.close()
        c.close()

        check("server alive after the campaign", server.poll() is None)
        got = curl_fetch(port, srv.server_port)
        check("a curl fetch after the campaign is byte for byte", got == want)
        threads, fds, rss = settle(server.pid, base_threads + POOL_IDLE)
        figure("after: %d threads, %d descriptors, %d kB resident (campaign %.0f s)" %
               (threads, fds, rss, time.time() - t0))
        check("threads back to rest (plus the pool's idle ones)",
              threads <= base_threads + POOL_IDLE, "%d vs %d" % (threads, base_threads))
        check("descriptors back to rest (plus the pool's wake-ups)",
              fds <= base_fds + POOL_IDLE + 4, "%d vs %d" % (fds, base_fds))
        check("resident memory within 8 MB of rest", rss - base_rss < 8 * 1024,
              "%d kB more" % (rss - base_rss))
        srv.shutdown()
        echo.close()
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(WORK, ignore_errors=True)
    passed = sum(RESULTS)
    print("%d passed, %d failed" % (passed, len(RESULTS) - passed))
    return 0 if passed == len(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
