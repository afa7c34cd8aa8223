#!/usr/bin/env python3
"""Prints how closely linkem keeps its delay at a given rate: 1350-byte datagrams paced at
95 % of the link rate for a few seconds, each stamped with the monotonic clock; the receiver
prints the distribution of (one-way delay - configured delay - serialisation time).
usage: accuracy_bench.py LINKEM [RATE_MBPS] [DELAY_MS] [SECONDS]"""
import json
import signal
import socket
import subprocess
import struct
import sys
import threading
import time

linkem = sys.argv[1]
rate = float(sys.argv[2]) if len(sys.argv) > 2 else 100.0
delay_ms = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
size = 1350

rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
rx.bind(("127.0.0.1", 0))
rx.settimeout(1)
lst = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
lst.bind(("127.0.0.1", 0))
port = lst.getsockname()[1]
lst.close()
p = subprocess.Popen([linkem, "--listen", "127.0.0.1:%d" % port, "--target",
                      "127.0.0.1:%d" % rx.getsockname()[1], "--up-rate-mbps", str(rate),
                      "--up-delay-ms", str(delay_ms), "--duration", "%ds" % (seconds + 10)],
                     stdout=subprocess.PIPE, text=True)
time.sleep(0.5)
errors = []


def receive():
    while True:
        try:
            d = rx.recv(2000)
        except socket.timeout:
            return
        now = time.monotonic_ns()
        sent = struct.unpack("!Q", d[:8])[0]
        errors.append((now - sent) / 1e6 - delay_ms - size * 8 / (rate * 1e3))


t = threading.Thread(target=receive)
t.start()
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.connect(("127.0.0.1", port))
gap = size * 8 / (rate * 0.95 * 1e6)
pad = b"x" * (size - 8)
start = time.monotonic()
n = 0
while time.monotonic() - start < seconds:
    due = start + n * gap
    while time.monotonic() < due:
        pass
    tx.send(struct.pack("!Q", time.monotonic_ns()) + pad)
    n += 1
t.join()
p.send_signal(signal.SIGTERM)
counters = json.loads(p.communicate()[0].strip().splitlines()[-1])
errors.sort()
q = lambda f: errors[min(len(errors) - 1, int(f * len(errors)))] if errors else float("nan")
print(json.dumps({
    "rate_mbps": rate, "delay_ms": delay_ms, "sent": n, "received": len(errors),
    "offered_mbps": round(n * size * 8 / seconds / 1e6, 1),
    "error_ms": {"p50": round(q(0.5), 3), "p90": round(q(0.9), 3), "p99": round(q(0.99), 3),
                 "max": round(errors[-1], 3) if errors else None,
                 "min": round(errors[0], 3) if errors else None},
    "linkem_lateness_us": counters["lateness_us"], "linkem_up": counters["up"]}))
