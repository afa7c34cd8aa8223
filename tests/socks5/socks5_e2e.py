#!/usr/bin/python3
"""socks5-direct and the SOCKS5 client against independent programs on loopback: curl (IP and
name targets, login), a BIND request, proxychains4, nc -N half-close, PySocks UDP ASSOCIATE with
login checks, and the project's client against danted. Prints one line per check and
'N passed, N failed'.

usage: socks5_e2e.py BIN_DIR
"""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import oracle_require  # noqa: E402
from socks5_harness import RESULTS, check, free_udp_tcp_port  # noqa: E402

BIN = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="socks5-e2e-")
PROCS = []


def start(args, **kw):
    p = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL),
                         stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
    PROCS.append(p)
    return p


def wait_tcp(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_listening(port, timeout=10.0):
    """Waits for a TCP listener on port without connecting to it (nc -l takes one connection)."""
    want = ":%04X" % port
    end = time.time() + timeout
    while time.time() < end:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return True
        time.sleep(0.02)
    return False


def wait_log_count(path, text, n, timeout=10.0):
    """How often text is in the log at path, once it is there n times or the time ran out: the
    server writes its lines as the relays end, after the client may have seen the end."""
    end = time.time() + timeout
    while True:
        seen = open(path).read().count(text)
        if seen >= n or time.time() >= end:
            return seen
        time.sleep(0.05)


def socks5_direct(extra=()):
    port = free_udp_tcp_port()
    log = open(os.path.join(WORK, "socks-%d.log" % port), "w")
    start([os.path.join(BIN, "socks5-direct"), "--listen", "127.0.0.1:%d" % port] + list(extra),
          stdout=log, stderr=log)
    assert wait_tcp(port), "socks5-direct did not start"
    return port, log.name


def curl(args, out):
    r = subprocess.run(["curl", "-s", "-o", out, "--max-time", "20"] + args)
    return r.returncode


def udp_echo(tag):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))

    def run():
        while True:
            try:
                data, peer = s.recvfrom(65535)
            except OSError:
                return
            s.sendto(tag + data, peer)

    threading.Thread(target=run, daemon=True).start()
    return s


def main():
    blob = os.path.join(WORK, "blob")
    with open(blob, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024 + 17))
    want = hashlib.sha256(open(blob, "rb").read()).hexdigest()
    hport = free_udp_tcp_port()
    start([sys.executable, "-m", "http.server", str(hport), "--bind", "127.0.0.1",
           "--directory", WORK])
    assert wait_tcp(hport)

    def fetched(path):
        return os.path.exists(path) and hashlib.sha256(open(path, "rb").read()).hexdigest() == want

    sport, slog = socks5_direct()
    out = os.path.join(WORK, "out1")
    rc = curl(["--socks5", "127.0.0.1:%d" % sport, "http://127.0.0.1:%d/blob" % hport], out)
    check("curl --socks5 fetches the file byte for byte", rc == 0 and fetched(out), "rc=%d" % rc)
    out = os.path.join(WORK, "out2")
    rc = curl(["--socks5-hostname", "127.0.0.1:%d" % sport, "http://localhost:%d/blob" % hport],
              out)
    check("curl --socks5-hostname fetches the file byte for byte",
          rc == 0 and fetched(out), "rc=%d" % rc)

    # BIND gets no reply: only the method answer comes back before the server closes.
    s = socket.create_connection(("127.0.0.1", sport), timeout=5)
    s.sendall(b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50")
    got = b""
    while True:
        try:
            d = s.recv(100)
        except socket.timeout:
            break
        if not d:
            break
        got += d
    s.close()
    check("BIND gets no reply", got == b"\x05\x00", got.hex())

    # proxychains4 runs a TCP program (curl without proxy options) through the server.
    pconf = os.path.join(WORK, "proxychains.conf")
    with open(pconf, "w") as f:
        f.write("strict_chain\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                "[ProxyList]\nsocks5 127.0.0.1 %d\n" % sport)
    out = os.path.join(WORK, "out3")
    r = subprocess.run(["proxychains4", "-q", "-f", pconf, "curl", "-s", "--max-time", "20",
                        "-o", out, "http://127.0.0.1:%d/blob" % hport])
    seen = wait_log_count(slog, "<-> 127.0.0.1:%d\"" % hport, 2)
    logged = open(slog).read()
    check("proxychains4 carries curl through the server",
          r.returncode == 0 and fetched(out) and seen == 2,
          "rc=%d fetched=%s log=%s" % (r.returncode, fetched(out), logged[-600:]))

    # Half-close: nc -N ends its sending side after stdin; the target answers only after
    # seeing that end, and the answer still comes back.
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(1)
    tport = target.getsockname()[1]

    def answer():
        c, _ = target.accept()
        data = b""
        while True:
            d = c.recv(4096)
            if not d:
                break
            data += d
        c.sendall(b"seen " + data)
        c.close()

    threading.Thread(target=answer, daemon=True).start()
    r = subprocess.run(["nc", "-N", "-X", "5", "-x", "127.0.0.1:%d" % sport, "127.0.0.1",
                        str(tport)], input=b"request\n", capture_output=True, timeout=20)
    check("half-close through the relay (nc -N)", r.stdout == b"seen request\n", repr(r.stdout))

    # And the other way: the target (nc -N -l) ends its side first, the client keeps sending.
    lport = free_udp_tcp_port()
    nc = subprocess.Popen(["nc", "-N", "-l", "127.0.0.1", str(lport)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
    PROCS.append(nc)
    check("nc -l listens", wait_listening(lport))
    try:
        import socks
    except ImportError:
        raise RuntimeError(oracle_require.missing_module("socks", "python3-socks"))
    c = socks.socksocket()
    c.set_proxy(socks.SOCKS5, "127.0.0.1", sport)
    c.settimeout(10)
    c.connect(("127.0.0.1", lport))
    nc.stdin.write(b"from target\n")
    nc.stdin.close()
    got = b""
    while True:
        d = c.recv(100)
        if not d:
            break
        got += d
    c.sendall(b"after close\n")
    c.shutdown(socket.SHUT_WR)
    rest = nc.stdout.read()
    nc.wait(timeout=10)
    c.close()
    check("the reverse half-close (nc -N -l)", got == b"from target\n" and rest == b"after close\n",
          repr((got, rest)))

    # Logins with curl.
    aport, _ = socks5_direct(["--user", "u", "--pass", "p"])
    out = os.path.join(WORK, "out4")
    rc = curl(["-x", "socks5h://u:bad@127.0.0.1:%d" % aport, "http://localhost:%d/blob" % hport],
              out)
    check("curl with a bad password exits 97", rc == 97, "rc=%d" % rc)
    out = os.path.join(WORK, "out5")
    rc = curl(["-x", "socks5h://u:p@127.0.0.1:%d" % aport, "http://localhost:%d/blob" % hport],
              out)
    check("curl with the right login fetches the file", rc == 0 and fetched(out), "rc=%d" % rc)

    # UDP ASSOCIATE with PySocks: two targets, each reply with its true source.
    e1, e2 = udp_echo(b"one:"), udp_echo(b"two:")
    u = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    u.set_proxy(socks.SOCKS5, "127.0.0.1", sport)
    u.settimeout(5)
    good = True
    for e, tag in ((e1, b"one:"), (e2, b"two:"), (e1, b"one:")):
        u.sendto(b"ping", e.getsockname())
        data, src = u.recvfrom(1000)
        good = good and data == tag + b"ping" and src == e.getsockname()
    check("PySocks UDP: every reply carries its true source", good)
    u.close()

    # With a login: the associated PySocks socket is relayed, another socket of the same IP is
    # not (neither one that never associated, nor one sending from another port).
    ua = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    ua.set_proxy(socks.SOCKS5, "127.0.0.1", aport, username="u", password="p")
    ua.settimeout(5)
    ua.sendto(b"auth", e1.getsockname())
    data, src = ua.recvfrom(1000)
    check("PySocks UDP with a login is relayed", data == b"one:auth" and src == e1.getsockname())
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.settimeout(0.7)
    h = e2.getsockname()
    dgram = b"\x00\x00\x00\x01" + socket.inet_aton(h[0]) + h[1].to_bytes(2, "big") + b"sneak"
    raw.sendto(dgram, ("127.0.0.1", aport))
    try:
        raw.recvfrom(1000)
        dropped = False
    except socket.timeout:
        dropped = True
    check("a datagram from a process that did not associate is dropped", dropped)
    ua.close()
    raw.close()

    # The project's client against danted.
    danted = oracle_require.find_program("danted")
    if danted:
        dport = free_udp_tcp_port()
        dconf = os.path.join(WORK, "danted.conf")
        with open(dconf, "w") as f:
            f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                    "user.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate udpreply"
                    " connect }\n" % dport)
        start([danted, "-f", dconf, "-N", "1", "-p", os.path.join(WORK, "danted.pid")],
              stderr=open(os.path.join(WORK, "danted.log"), "w"))
        if wait_tcp(dport):
            h = e1.getsockname()
            r = subprocess.run([os.path.join(BIN, "socks5-udp"), "--server",
                                "127.0.0.1:%d" % dport, "--to", "%s:%d" % h, "--msg", "hi"],
                               capture_output=True, text=True, timeout=20)
            want_line = "one:hi from %s:%d\n" % h
            check("socks5 client through danted: reply with its source", r.stdout == want_line,
                  repr(r.stdout + r.stderr))
        else:
            check("danted started", False)
    elif oracle_require.required():
        check("danted is installed", False,
              oracle_require.missing_program("danted") + " (CORVANE_REQUIRE_ORACLES=1)")
    else:
        print("skip danted: " + oracle_require.missing_program("danted"))

    e1.close()
    e2.close()


try:
    main()
except Exception as ex:  # a crash of the script is a failure, not a pass
    check("script ran to the end", False, repr(ex))
finally:
    for p in PROCS:
        if p.poll() is None:
            p.terminate()
    for p in PROCS:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(WORK, ignore_errors=True)
    passed = sum(1 for r in RESULTS if r)
    print("%d passed, %d failed" % (passed, len(RESULTS) - passed))
    sys.exit(0 if RESULTS and all(RESULTS) else 1)
