"""Checks the proxy layer's formats through wirecheck against independent implementations:
EncryptIPv4 against Python's `cryptography` ChaCha20 and against a pure-Python RFC 8439 block
function, the edge header against zlib.crc32, and the stream header and UDP frame against
bytes worked out by hand."""

import hashlib
import ipaddress
import os
import random
import struct
import subprocess
import sys
import unittest
import zlib

WIRECHECK = os.environ.get("WIRECHECK") or sys.argv.pop()
REQUIRE = os.environ.get("CORVANE_REQUIRE_ORACLES") == "1"

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
except ImportError:  # pragma: no cover
    Cipher = None


def run(args, stdin=""):
    return subprocess.run([WIRECHECK] + args, input=stdin, capture_output=True, text=True,
                          timeout=60)


def ok(args, stdin=""):
    p = run(args, stdin)
    if p.returncode != 0:
        raise AssertionError(f"{args} failed: {p.stderr}")
    return p.stdout.strip()


def chacha20_block(key, counter, nonce):
    """RFC 8439 section 2.3, written out so the oracle does not share OpenSSL's code."""
    def rotl(v, n):
        return ((v << n) & 0xffffffff) | (v >> (32 - n))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)

    state = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    state += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce))
    w = list(state)
    for _ in range(10):
        qr(w, 0, 4, 8, 12); qr(w, 1, 5, 9, 13); qr(w, 2, 6, 10, 14); qr(w, 3, 7, 11, 15)
        qr(w, 0, 5, 10, 15); qr(w, 1, 6, 11, 12); qr(w, 2, 7, 8, 13); qr(w, 3, 4, 9, 14)
    return struct.pack("<16I", *[(a + b) & 0xffffffff for a, b in zip(w, state)])


def mask_pure(sign):
    return chacha20_block(hashlib.sha256(sign).digest(), 0, b"\0" * 12)[:4]


def mask_cryptography(sign):
    c = Cipher(algorithms.ChaCha20(hashlib.sha256(sign).digest(), b"\0" * 16), mode=None)
    return c.encryptor().update(b"\0" * 4)


def xor4(addr, mask):
    return str(ipaddress.IPv4Address(bytes(a ^ b for a, b in zip(addr, mask))))


class EncryptIPv4(unittest.TestCase):
    def test_rfc8439_block_vector(self):
        # RFC 8439 section 2.3.2.
        key = bytes(range(32))
        nonce = bytes.fromhex("000000090000004a00000000")
        self.assertEqual(chacha20_block(key, 1, nonce).hex()[:32],
                         "10f1e7e4d13b5915500fdd1fa32071c4")

    def test_notes_vector(self):
        self.assertEqual(ok(["encrypt-ipv4", "--sign", "test-sign", "192.0.2.10"]),
                         "119.244.251.18")
        self.assertEqual(ok(["encrypt-ipv4", "--sign", "test-sign", "119.244.251.18"]),
                         "192.0.2.10")
        self.assertEqual(mask_pure(b"test-sign").hex(), "b7f4f918")
        self.assertEqual(mask_pure(b"").hex(), "98c37c1a")

    def test_thousand_random_pairs(self):
        rng = random.Random(20240607)
        lines, want_pure, want_lib, addrs = [], [], [], []
        for _ in range(1000):
            sign = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 48)))
            addr = bytes(rng.randrange(256) for _ in range(4))
            text = str(ipaddress.IPv4Address(addr))
            if rng.random() < 0.2:
                text = "::ffff:" + text
            lines.append(f"{sign.hex() or '-'} {text}")
            want_pure.append(xor4(addr, mask_pure(sign)))
            if Cipher is not None:
                want_lib.append(xor4(addr, mask_cryptography(sign)))
            addrs.append(str(ipaddress.IPv4Address(addr)))
        got = ok(["encrypt-ipv4", "--batch"], "\n".join(lines) + "\n").splitlines()
        self.assertEqual(len(got), 1000)
        mismatches = sum(1 for g, w in zip(got, want_pure) if g != w)
        print(f"EncryptIPv4 vs pure-Python ChaCha20: {mismatches} mismatches of 1000",
              file=sys.stderr)
        self.assertEqual(mismatches, 0)
        if Cipher is None:
            if REQUIRE:
                self.fail("python3-cryptography is missing")
        else:
            lib_mismatches = sum(1 for g, w in zip(got, want_lib) if g != w)
            print(f"EncryptIPv4 vs cryptography ChaCha20: {lib_mismatches} mismatches of 1000",
                  file=sys.stderr)
            self.assertEqual(lib_mismatches, 0)
        # Its own inverse: the outputs, run again under the same signs, give the inputs back.
        again = [f"{l.split()[0]} {g}" for l, g in zip(lines, got)]
        back = ok(["encrypt-ipv4", "--batch"], "\n".join(again) + "\n").splitlines()
        self.assertEqual(back, addrs)

    def test_ipv6_refused(self):
        p = run(["encrypt-ipv4", "--sign", "s", "2001:db8::1"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("invalid ipv4 address", p.stderr)


class EdgeHeader(unittest.TestCase):
    def test_notes_vector(self):
        self.assertEqual(ok(["edge-header", "--token", "tok", "--ts", "0x65000000",
                             "192.0.2.10:443"]),
                         "4c3401000000c000020a01bb65000000734969f2")

    def test_random_against_zlib(self):
        rng = random.Random(7)
        cases = []
        for i in range(200):
            v6 = i % 2 == 1
            if v6:
                ip = bytes(rng.randrange(256) for _ in range(16))
                ip = b"\x20" + ip[1:]
                host = f"[{ipaddress.IPv6Address(ip)}]"
            else:
                ip = bytes(rng.randrange(256) for _ in range(4))
                host = str(ipaddress.IPv4Address(ip))
            port = rng.choice([0, 65535, rng.randrange(65536)])
            ts = rng.randrange(1 << 32)
            token = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in
                            range(rng.randrange(0, 40)))
            body = ip + struct.pack(">HI", port, ts)
            crc = zlib.crc32(body + token.encode())
            flags = b"\x81\0\0\0" if v6 else b"\x01\0\0\0"
            want = (b"L4" + flags + body + struct.pack(">I", crc)).hex()
            cases.append((ts, token.encode().hex() or "-", f"{host}:{port}", want))
        # One process per direction: each case a line.
        got = ok(["edge-header", "--batch"],
                 "".join(f"{ts} {tok} {target}\n" for ts, tok, target, _ in cases)).splitlines()
        self.assertEqual(len(got), len(cases))
        for i, (g, (_, _, target, want)) in enumerate(zip(got, cases)):
            with self.subTest(i=i, target=target):
                self.assertEqual(g, want)
        # The reader accepts each and refuses it with one flipped bit.
        lines = []
        for (_, tok, _, want) in cases:
            flipped = bytearray(bytes.fromhex(want))
            flipped[6 + rng.randrange(len(flipped) - 6)] ^= 1 << rng.randrange(8)
            lines += [f"{tok} {want}\n", f"{tok} {flipped.hex()}\n"]
        verdicts = ok(["edge-header-read", "--batch"], "".join(lines)).splitlines()
        self.assertEqual(verdicts, ["ok", "bad"] * len(cases))
        # The one-shot forms agree with the batch on a case of each family.
        for ts, tok, target, want in cases[:2]:
            args = ["edge-header", "--ts", str(ts)]
            if tok != "-":
                args += ["--token", bytes.fromhex(tok).decode()]
            self.assertEqual(ok(args + [target]), want)
            tok_args = ["--token", bytes.fromhex(tok).decode()] if tok != "-" else []
            self.assertEqual(run(["edge-header-read"] + tok_args, want).returncode, 0)


class StreamHeaderAndFrame(unittest.TestCase):
    def test_examples(self):
        self.assertEqual(ok(["stream-header", "tcp", "192.0.2.10:443"]),
                         "000101c000020a01bb000d0a")
        self.assertEqual(ok(["stream-header", "control"]), "000501000000000000000d0a")
        self.assertEqual(ok(["stream-header-read"], "000101c000020a01bb000d0aabcd"),
                         "command 1 tcp 192.0.2.10:443 rest abcd")
        p = run(["stream-header-read"], "0001010a00000100500000")
        self.assertEqual(p.returncode, 1)
        self.assertIn("blocked ip: [10 0 0 1]", p.stderr)
        p = run(["stream-header", "udp", "a.io:53"])
        self.assertEqual(p.returncode, 1)
        self.assertIn('target host "a.io" is not an IP address', p.stderr)

    def test_udp_frame(self):
        self.assertEqual(ok(["udp-frame", "--to", "192.0.2.10:53"], "aabb"),
                         "01c000020a003500020d0aaabb")
        self.assertEqual(ok(["udp-frame-read"], "01c000020a003500020d0aaabb"),
                         "from 192.0.2.10:53 payload aabb")
        enc = ok(["udp-frame", "--to", "192.0.2.10:53", "--sign", "test-sign"], "aa")
        self.assertEqual(enc, "0177f4fb12003500010d0aaa")
        self.assertEqual(ok(["udp-frame-read", "--sign", "test-sign"], enc),
                         "from 192.0.2.10:53 payload aa")
        p = run(["udp-frame-read"], "01c000020a" + "0035" + "ffeb" + "0d0a")
        self.assertIn("payload length too large", p.stderr)


if __name__ == "__main__":
    unittest.main()
