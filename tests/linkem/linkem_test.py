#!/usr/bin/env python3
"""End-to-end checks of linkem on loopback: delay, loss accounting, outage, duplication,
per-source upstream sockets and the counters it prints on SIGUSR1 and at exit."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from loopback_ports import free_udp_port  # noqa: E402

LINKEM = sys.argv[1]
failures = []
passed = 0


def check(cond, what):
    global passed
    print(("ok   " if cond else "FAIL ") + what)
    if cond:
        passed += 1
    else:
        failures.append(what)


class Echo:
    """Echoes every datagram and remembers which source ports it saw."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.sources = set()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                d, a = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            self.sources.add(a)
            self.sock.sendto(d, a)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def start(echo, *opts):
    port = free_udp_port()  # linkem listens on UDP only
    p = subprocess.Popen([LINKEM, "--listen", "127.0.0.1:%d" % port, "--target",
                          "127.0.0.1:%d" % echo.port, "--duration", "30s", *opts],
                         stdout=subprocess.PIPE, text=True)
    return p, port


def finish(p):
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=10)
    return json.loads(out.strip().splitlines()[-1])


def client(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.connect(("127.0.0.1", port))
    return s


def wait_ready(s, tries=50):
    """linkem may still be starting: ping until something comes back."""
    s.settimeout(0.1)
    for _ in range(tries):
        s.send(b"ready?")
        try:
            s.recv(100)
            return True
        except socket.timeout:
            pass
        except ConnectionRefusedError:  # not bound yet: the refusal comes back at once
            time.sleep(0.1)
    return False


echo = Echo()

# Delay both ways: every round trip takes at least twice the one-way delay.
p, port = start(echo, "--delay-ms", "20")
c = client(port)
check(wait_ready(c), "linkem relays")
rtts = []
c.settimeout(2)
for i in range(30):
    t0 = time.monotonic()
    c.send(b"%d" % i)
    c.recv(100)
    rtts.append(time.monotonic() - t0)
rtts.sort()
check(rtts[0] >= 0.040, "no round trip shorter than 2 x 20 ms (min %.1f ms)" % (rtts[0] * 1e3))
check(rtts[len(rtts) // 2] < 0.2, "median round trip %.1f ms" % (rtts[len(rtts) // 2] * 1e3))
# A second client source gets its own upstream socket.
c2 = client(port)
check(wait_ready(c2), "second client relays")
check(len(echo.sources) == 2, "target saw %d upstream sources for 2 clients" % len(echo.sources))
p.send_signal(signal.SIGUSR1)
line = p.stdout.readline()
snap = json.loads(line)
check(snap["up"]["forwarded"] >= 30, "SIGUSR1 prints the counters")
final = finish(p)
check(final["up"]["received"] == final["up"]["forwarded"], "no loss configured, none counted")
c.close()
c2.close()

# Loss on the way up only: every datagram is either forwarded or counted as lost.
p, port = start(echo, "--up-loss", "0.3", "--seed", "5")
c = client(port)
check(wait_ready(c), "lossy link relays")
for i in range(2000):
    c.send(b"x" * 200)
time.sleep(0.3)
final = finish(p)
up, down = final["up"], final["down"]
check(up["received"] == up["forwarded"] + up["dropped"]["loss"] + up["dropped"]["queue"],
      "up: received = forwarded + dropped (%s)" % json.dumps(up))
ratio = up["dropped"]["loss"] / max(1, up["received"] - 50)
check(0.25 < ratio < 0.35, "up loss share %.3f near 0.3" % ratio)
check(down["dropped"]["loss"] == 0, "down direction loses nothing")
c.close()

# Outage: nothing passes in the window, traffic flows again after it.
p, port = start(echo, "--outage", "0s-1s")
c = client(port)
c.settimeout(0.1)
got_early = 0
t0 = time.monotonic()
while time.monotonic() - t0 < 0.8:
    c.send(b"early")
    try:
        c.recv(100)
        got_early += 1
    except socket.timeout:
        pass
    except ConnectionRefusedError:
        time.sleep(0.05)
check(got_early == 0, "nothing passes during the outage")
time.sleep(0.3)
check(wait_ready(c), "traffic passes after the outage")
final = finish(p)
check(final["up"]["dropped"]["outage"] > 0, "outage drops counted")
c.close()

# Duplication: the echo sees more than was sent.
p, port = start(echo, "--up-dup", "0.5", "--seed", "3")
c = client(port)
check(wait_ready(c), "dup link relays")
for i in range(400):
    c.send(b"d")
time.sleep(0.3)
final = finish(p)
check(final["up"]["forwarded"] == final["up"]["received"] + final["up"]["duplicated"],
      "duplicates forwarded and counted (%s)" % json.dumps(final["up"]))
check(150 < final["up"]["duplicated"] < 260, "about half duplicated")
c.close()

# Bad arguments exit 2 with the usage.
r = subprocess.run([LINKEM, "--listen", "127.0.0.1:1", "--target", "127.0.0.1:2", "--loss", "2"],
                   capture_output=True, text=True)
check(r.returncode == 2 and "usage" in r.stderr, "bad value exits 2 with usage")

echo.close()
print("linkem: %d checks passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
