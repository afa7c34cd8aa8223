#!/usr/bin/python3
"""socks5-direct under resource limits and bad options, on loopback only: a task limit (the
server refuses what it cannot give a thread and lives on), a descriptor limit (accept backs off
and logs once), the first datagram of fresh associations, and the options' error texts. Prints
one line per check, the figures it measured, and 'N passed, N failed'.

The limits are set with prlimit; a task limit does not hold root, so as root the server runs
under a spare user id (setpriv). Without root it runs as the calling user.

usage: socks5_limits.py BIN_DIR
"""
import os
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
DIRECT = os.path.join(BIN, "socks5-direct")
WORK = tempfile.mkdtemp(prefix="socks5-limits-")
PROCS = []
# A user id nothing else runs under, so the task count is the server's own.
SPARE_UID = 61031


def start_direct(prefix=(), extra=()):
    port = free_udp_tcp_port()
    log = open(os.path.join(WORK, "direct-%d.log" % port), "w+")
    p = subprocess.Popen(list(prefix) + [DIRECT, "--listen", "127.0.0.1:%d" % port] + list(extra),
                         stdout=log, stderr=subprocess.STDOUT)
    PROCS.append(p)
    end = time.time() + 20
    while time.time() < end:
        if p.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return p, port, log
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("socks5-direct did not start")


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def log_text(log):
    log.flush()
    with open(log.name) as f:
        return f.read()


class TCPEcho:
    """Answers each connection with what it sends, until the peer half-closes."""

    def __init__(self):
        self.ln = socket.socket()
        self.ln.bind(("127.0.0.1", 0))
        self.ln.listen(64)
        self.port = self.ln.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.ln.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def serve(c):
        c.settimeout(10)
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        c.close()


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d:
            raise OSError("closed after %d of %d bytes" % (len(b), n))
        b += d
    return b


def connect_via(port, target_port, payload=b"ping" * 256):
    """A CONNECT through the server to 127.0.0.1:target_port; True when payload comes back."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.settimeout(10)
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", target_port))
        if recv_exact(s, 10)[1] != 0:
            return False
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            got += d
        s.close()
        return got == payload
    except OSError:
        return False


def threads_of(p):
    try:
        return len(os.listdir("/proc/%d/task" % p.pid))
    except OSError:
        return -1


def cpu_seconds(p):
    ticks = 0
    for t in os.listdir("/proc/%d/task" % p.pid):
        try:
            with open("/proc/%d/task/%s/stat" % (p.pid, t)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def limited(limits):
    """The command prefix that runs the server under `limits` (prlimit options)."""
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv", "--reuid=%d" % SPARE_UID, "--regid=%d" % SPARE_UID, "--clear-groups"]
    return prefix + ["prlimit"] + list(limits) + ["--"]


def hold(port, n, greet=b"\x05"):
    """n connections that stall in their handshake."""
    held = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(greet)
            held.append(s)
        except OSError:
            break
    return held


def task_limit(echo):
    # With 40 tasks allowed, 120 stalled connections ask for far more threads than there are.
    p, port, log = start_direct(limited(["--nproc=40"]))
    held = hold(port, 120)
    time.sleep(1.0)
    alive = p.poll() is None
    figure("task limit 40: %d stalled connections held, server threads %d" %
           (len(held), threads_of(p)))
    check("task limit: the server lives on when it cannot make a thread", alive,
          "exit status %s" % p.poll())
    text = log_text(log)
    check("task limit: a refused connection is logged with its reason",
          "cannot start a thread" in text, text[-300:])
    for s in held:
        s.close()
    time.sleep(1.0)
    check("task limit: a CONNECT works once the stalled ones are gone",
          alive and connect_via(port, echo.port))
    stop(p)


def fd_limit(echo):
    # 49: with the server's 7 descriptors at rest and 2 per new connection, the table fills
    # exactly, so accept itself fails rather than a new connection's wake-up descriptor.
    p, port, log = start_direct(limited(["--nofile=49"]))
    # Threads kept from a first wave hold their wake-up descriptors, so the second wave uses
    # the last descriptors for connections alone and accept itself fails.
    warm = hold(port, 18)
    time.sleep(1.0)
    for s in warm:
        s.close()
    time.sleep(1.0)
    held = hold(port, 60)
    time.sleep(0.5)
    c0 = cpu_seconds(p)
    time.sleep(2.0)
    used = (cpu_seconds(p) - c0) / 2.0
    figure("descriptor limit 49: %d connections held, server CPU %.0f%% of a core while out of "
           "descriptors" % (len(held), used * 100))
    text = log_text(log)
    episodes = text.count("retrying with back-off")
    check("descriptor limit: accept backs off (CPU below a fifth of a core)", used < 0.2,
          "%.0f%%" % (used * 100))
    check("descriptor limit: logged once per episode", episodes == 1, "%d lines" % episodes)
    for s in held:
        s.close()
    time.sleep(1.5)
    check("descriptor limit: a CONNECT works once descriptors are free",
          p.poll() is None and connect_via(port, echo.port))
    stop(p)


def first_datagrams():
    # A fresh server each round: the reply to the very first datagram of its first association.
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    eport = echo.getsockname()[1]

    def run():
        while True:
            try:
                d, a = echo.recvfrom(65536)
                echo.sendto(d, a)
            except OSError:
                return

    threading.Thread(target=run, daemon=True).start()
    rounds, answered = 20, 0
    for _ in range(rounds):
        p, port, _ = start_direct()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.sendall(b"\x05\x01\x00")
        recv_exact(c, 2)
        c.sendall(b"\x05\x03\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", u.getsockname()[1]))
        recv_exact(c, 10)
        u.sendto(b"\x00\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", eport) + b"first",
                 ("127.0.0.1", port))
        u.settimeout(5)
        try:
            d, _ = u.recvfrom(65536)
            answered += d.endswith(b"first")
        except OSError:
            pass
        u.close()
        c.close()
        stop(p)
    echo.close()
    figure("first datagram of a fresh association answered in %d of %d rounds" %
           (answered, rounds))
    check("every first datagram of a fresh association is answered", answered == rounds)


def options():
    port = free_udp_tcp_port()
    taken = socket.socket()
    taken.bind(("127.0.0.1", port))
    taken.listen(1)
    cases = [
        (["--listen", "127.0.0.1:0", "--bogus"], "bogus"),
        (["--listen", "127.0.0.1:0", "--pass", "secret"], "--pass without --user"),
        (["--listen", "127.0.0.1:0", "--relay-idle", "-5"], "--relay-idle must be positive"),
        (["--listen", "127.0.0.1:0", "--log", "loud"], "unknown log level"),
        (["--listen", "127.0.0.1:%d" % port], "127.0.0.1:%d" % port),
    ]
    for args, want in cases:
        p = subprocess.Popen([DIRECT] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        try:
            _, err = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            err = "(still running after 10 s) " + err
        check("options: %s says %r" % (" ".join(args[2:]) or "taken port", want),
              p.returncode not in (0, None) and want in err and "still running" not in err,
              "rc %s, %r" % (p.returncode, err[-200:]))
    taken.close()


def main():
    if not os.path.exists(DIRECT):
        print("socks5-direct not built: skipped")
        return 77
    if shutil.which("prlimit") is None or (os.geteuid() == 0 and shutil.which("setpriv") is None):
        print("prlimit/setpriv missing: skipped")
        return 77
    echo = TCPEcho()
    try:
        options()
        task_limit(echo)
        fd_limit(echo)
        first_datagrams()
    finally:
        for p in PROCS:
            stop(p)
        shutil.rmtree(WORK, ignore_errors=True)
    passed = sum(RESULTS)
    print("%d passed, %d failed" % (passed, len(RESULTS) - passed))
    return 0 if passed == len(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
