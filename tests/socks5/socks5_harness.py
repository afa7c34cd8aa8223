"""What the SOCKS5 test scripts share: their check lines and figures, and a loopback port free
for both TCP and UDP."""
import socket
import sys

RESULTS = []


def check(name, ok, detail=""):
    RESULTS.append(ok)
    print(("ok   " if ok else "FAIL ") + name + (("  -- " + detail) if detail and not ok else ""))
    sys.stdout.flush()


def figure(text):
    print("     " + text)
    sys.stdout.flush()


def free_port():
    for _ in range(50):
        t = socket.socket()
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
        except OSError:
            t.close()
            continue
        t.close()
        u.close()
        return port
    raise RuntimeError("no free port")
