#!/usr/bin/env python3
"""The PROXY protocol version 2 header the gateway's relay mode writes to a TCP target, checked
end to end: relaycheck -> session -> mpq-gateway --mode relay -> a local TCP server that parses
the header by the protocol's published layout (12-byte signature, version and command, family
and protocol, 16-bit length, addresses, ports) and then echoes. Also the cases where no header
may be written (TOA asked, no IPv4 real address): the target is never dialled and the reason is
logged.

Usage: relay_ppv2_e2e.py BIN_DIR PKI_DIR
"""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from gateway import failure_checks, relay_gateway, sanitizer_clean
from test_pki import write_chain

BIN, PKI = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="relay-ppv2-")
CHAIN = write_chain(PKI, TMP)
PAYLOAD = b"hello through the relay"
failures, check = failure_checks()

PPV2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

Gateway = relay_gateway(BIN, PKI, CHAIN, check)


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def parse_ppv2(conn, first16):
    """The header after its first 16 bytes were read: a dict, or an error text."""
    if first16[:12] != PPV2_SIGNATURE:
        return None
    ver_cmd, fam_proto, length = first16[12], first16[13], struct.unpack("!H", first16[14:16])[0]
    rest = recv_exactly(conn, length)
    if len(rest) != length:
        return {"error": f"header cut short: {len(rest)} of {length} bytes"}
    h = {"version": ver_cmd >> 4, "command": ver_cmd & 0xF, "family": fam_proto >> 4,
         "protocol": fam_proto & 0xF, "length": length}
    if h["family"] == 1:  # AF_INET: 4 + 4 address bytes, 2 + 2 port bytes
        if length < 12:
            return {"error": f"length {length} too short for IPv4", **h}
        src, dst = socket.inet_ntop(socket.AF_INET, rest[0:4]), socket.inet_ntop(socket.AF_INET, rest[4:8])
        sport, dport = struct.unpack("!HH", rest[8:12])
        h.update(src=f"{src}:{sport}", dst=f"{dst}:{dport}", tlv=rest[12:].hex())
    elif h["family"] == 2:  # AF_INET6: 16 + 16, 2 + 2
        if length < 36:
            return {"error": f"length {length} too short for IPv6", **h}
        src, dst = socket.inet_ntop(socket.AF_INET6, rest[0:16]), socket.inet_ntop(socket.AF_INET6, rest[16:32])
        sport, dport = struct.unpack("!HH", rest[32:36])
        h.update(src=f"[{src}]:{sport}", dst=f"[{dst}]:{dport}", tlv=rest[36:].hex())
    return h


class Target:
    """Accepts connections, parses a PROXY header when one comes, then echoes PAYLOAD's length
    of bytes and closes."""

    def __init__(self):
        self.ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ln.bind(("127.0.0.1", 0))
        self.ln.listen(16)
        self.port = self.ln.getsockname()[1]
        self.lock = threading.Lock()
        self.seen = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.ln.accept()
            except OSError:
                return
            conn.settimeout(10)
            try:
                first = recv_exactly(conn, 16)
                header = parse_ppv2(conn, first)
                body = b"" if header is not None else first
                body += recv_exactly(conn, len(PAYLOAD) - len(body))
                conn.sendall(body)
            except OSError as e:
                header, body = {"error": str(e)}, b""
            finally:
                conn.close()
            with self.lock:
                self.seen.append({"header": header, "body": body})

    def taken(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen


def relaycheck(gw, *args):
    r = subprocess.run([os.path.join(BIN, "relaycheck"), "--gw", gw, "--server-name", "gw.test",
                        "--ca", os.path.join(PKI, "ca.pem"), *args],
                       capture_output=True, text=True, timeout=120)
    sanitizer_clean(check, r.stderr, "relaycheck")
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    return (json.loads(lines[-1]) if lines else {}), r.stderr + r.stdout


def main():
    target = Target()
    dst = f"127.0.0.1:{target.port}"
    want_sha = hashlib.sha256(PAYLOAD).hexdigest()
    # flags of the gateway, the header the target must parse (None: plain bytes, no header), or
    # the gateway's log text when the target must not be dialled at all.
    cases = [
        ([], None, None),
        (["--ppv2", "--real-addr", "203.0.113.7:40001"],
         {"version": 2, "command": 1, "family": 1, "protocol": 1, "length": 12,
          "src": "203.0.113.7:40001", "dst": dst, "tlv": ""}, None),
        (["--ppv2", "--real-addr", "[::ffff:198.51.100.9]:7"],
         {"version": 2, "command": 1, "family": 1, "protocol": 1, "length": 12,
          "src": "198.51.100.9:7", "dst": dst, "tlv": ""}, None),
        (["--ppv2", "--real-addr", "[2001:db8::7]:40001"], None,
         f"[TCP] proxy protocol header: TCP over IPv4 only, real address [2001:db8::7]:40001, target {dst}"),
        (["--ppv2"], None, "[TCP] proxy protocol header: the client's real address is missing"),
        (["--toa", "--real-addr", "203.0.113.7:1"], None,
         "[TCP] create target connection error: TOA (TCP Option Address) is not supported on Windows platform"),
        (["--toa", "--ppv2", "--real-addr", "203.0.113.7:1"], None,
         "[TCP] create target connection error: TOA (TCP Option Address) is not supported on Windows platform"),
    ]
    for flags, want_header, refused_log in cases:
        name = " ".join(flags) or "(no flags)"
        gw = Gateway(*flags)
        try:
            send = [] if refused_log else ["--send", PAYLOAD.decode()]
            out, err = relaycheck(gw.addr, "--tcp", dst, *send)
        finally:
            gw.stop()
        seen = target.taken()
        print(f"{name}: relaycheck {json.dumps(out)}; target saw {seen}", flush=True)
        if refused_log:
            check(seen == [], f"{name}: the target was not dialled")
            check(out.get("bytes") == 0, f"{name}: the stream gave no bytes: {out} {err}")
            check(refused_log in gw.stderr, f"{name}: logged {refused_log!r}:\n{gw.stderr[-2000:]}")
            continue
        check(len(seen) == 1, f"{name}: one connection at the target")
        if len(seen) != 1:
            continue
        check(seen[0]["header"] == want_header,
              f"{name}: header {seen[0]['header']}, want {want_header}")
        check(seen[0]["body"] == PAYLOAD, f"{name}: the client's bytes follow intact")
        check(out.get("ok") and out.get("bytes") == len(PAYLOAD) and out.get("sha256") == want_sha,
              f"{name}: the echo came back whole: {out} {err}")
    target.ln.close()
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
