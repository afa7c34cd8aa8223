#!/usr/bin/env python3
"""Sniffers against independent producers: DNS replies written by dnspython, a ClientHello
captured from `openssl s_client -servername Example.Test`, and curl's HTTP request, captured by
a listener on 127.0.0.1. Fails on any mismatch."""
import io
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import dns.message
import dns.rcode
import dns.rrset


def sniff(tool, kind, data):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        return json.loads(subprocess.run([tool, "sniff", kind, f.name], capture_output=True,
                                         check=True).stdout)


def reply(qname, rdtype, answers, rcode=0):
    q = dns.message.make_query(qname, rdtype)
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    for name, typ, values in answers:
        r.answer.append(dns.rrset.from_text_list(name + ".", 300, "IN", typ, values))
    return r


def expected(msg):
    addrs = [rd.address for rrset in msg.answer if rrset.rdtype in (1, 28) for rd in rrset]
    return {"name": msg.question[0].name.to_text(omit_final_dot=True), "addresses": sorted(addrs)}


def uncompressed(msg):
    """The same reply with every name written in full."""
    out = io.BytesIO()
    out.write(struct.pack("!HHHHHH", msg.id, msg.flags, 1, sum(len(r) for r in msg.answer), 0, 0))
    for rrset in msg.question:
        rrset.name.to_wire(out, None)
        out.write(struct.pack("!HH", rrset.rdtype, rrset.rdclass))
    for rrset in msg.answer:
        rrset.to_wire(out, None)
    return out.getvalue()


def dns_cases(tool):
    chain = reply("www.example.test", "A", [
        ("www.example.test", "CNAME", ["cdn.example.test."]),
        ("cdn.example.test", "CNAME", ["edge.example.test."]),
        ("edge.example.test", "A", ["192.0.2.1", "192.0.2.2"])])
    v6 = reply("v6.example.test", "AAAA", [("v6.example.test", "AAAA", ["2001:db8::1", "2001:db8::8:800:200c:417a"])])
    cname_only = reply("alias.example.test", "A", [("alias.example.test", "CNAME", ["other.test."])])
    nx = reply("missing.example.test", "A", [], rcode=dns.rcode.NXDOMAIN)
    query = dns.message.make_query("q.example.test", "A")
    wire = chain.to_wire()
    cases = [
        ("A through a CNAME chain", wire, expected(chain)),
        ("AAAA", v6.to_wire(), expected(v6)),
        ("uncompressed owner names", uncompressed(chain), expected(chain)),
        ("CNAME only", cname_only.to_wire(), expected(cname_only)),
        ("RCODE 3", nx.to_wire(), {"error": "no answer"}),
        ("query", query.to_wire(), {"error": "not a DNS reply"}),
        ("truncated rdata", wire[:-2], {"error": "SniffDNSReply panic: record data runs past the end of the message"}),
        ("answer count beyond the data", wire[:len(wire) - 16],
         {"error": "SniffDNSReply panic: "}),
        ("header only", wire[:11], {"error": "not enough data to sniff"}),
    ]
    out = []
    for n, d, w in cases:
        got = sniff(tool, "dns", d)
        if "addresses" in got:
            got["addresses"].sort()  # dnspython writes the records of a set in any order
        if w.get("error") == "SniffDNSReply panic: " and got.get("error", "").startswith(w["error"]):
            got = w
        out.append((n, got, w))
    return out


def capture(client_cmd):
    """Runs the client against a listener on 127.0.0.1 and returns its first bytes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    port = srv.getsockname()[1]
    got = []

    def accept():
        try:
            c, _ = srv.accept()
            c.settimeout(5)
            data = b""
            while len(data) < 16384:
                try:
                    chunk = c.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data or (data[:1] == b"\x16" and len(data) >= 5 and
                                            len(data) >= 5 + struct.unpack("!H", data[3:5])[0]):
                    break
            got.append(data)
            c.close()
        except socket.timeout:
            got.append(b"")

    t = threading.Thread(target=accept)
    t.start()
    subprocess.run([a.replace("PORT", str(port)) for a in client_cmd], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20, check=False)
    t.join(15)
    srv.close()
    return got[0] if got else b""


def tcp_cases(tool):
    hello = capture(["openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "Example.Test"])
    req = capture(["curl", "-s", "-m", "5", "--resolve", "Example.Test:PORT:127.0.0.1",
                   "http://Example.Test:PORT/file"])
    return [
        ("openssl ClientHello", sniff(tool, "tls", hello), {"protocol": "https", "host": "Example.Test"}),
        ("openssl ClientHello via tcp", sniff(tool, "tcp", hello), {"protocol": "https", "host": "Example.Test"}),
        ("curl request", sniff(tool, "http", req), {"protocol": "http1", "host": "example.test"}),
        ("curl request via tcp", sniff(tool, "tcp", req), {"protocol": "http1", "host": "example.test"}),
        ("BREW", sniff(tool, "http", b"BREW / HTTP/1.1\r\n"), {"error": "not an HTTP method"}),
    ]


def main():
    tool = sys.argv[1]
    results = dns_cases(tool) + tcp_cases(tool)
    bad = 0
    for name, got, want in results:
        if got != want:
            bad += 1
            print("MISMATCH %s: got %s want %s" % (name, got, want))
    print("%d sniff cases, %d mismatches" % (len(results), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
