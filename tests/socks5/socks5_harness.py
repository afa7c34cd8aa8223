"""What the SOCKS5 test scripts share: their check lines and figures, and a loopback port free
for both TCP and UDP."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from loopback_ports import free_udp_tcp_port  # noqa: E402,F401

RESULTS = []


def check(name, ok, detail=""):
    RESULTS.append(ok)
    print(("ok   " if ok else "FAIL ") + name + (("  -- " + detail) if detail and not ok else ""))
    sys.stdout.flush()


def figure(text):
    print("     " + text)
    sys.stdout.flush()
