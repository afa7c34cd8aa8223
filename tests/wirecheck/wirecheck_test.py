"""Drives the wirecheck tool end to end: byte vectors worked out by hand for the wire
formats, round trips through JSON, error exits, and AES-GCM sealing checked against Python's
cryptography package (skipped where it is missing, failed then under CORVANE_REQUIRE_ORACLES=1)."""

import json
import os
import subprocess
import sys
import unittest

WIRECHECK = os.environ.get("WIRECHECK") or sys.argv.pop()


def run(args, stdin):
    return subprocess.run([WIRECHECK] + args, input=stdin, capture_output=True, text=True,
                          timeout=30)


def ok(args, stdin):
    p = run(args, stdin)
    if p.returncode != 0:
        raise AssertionError(f"{args} failed: {p.stderr}")
    return p.stdout


class Frames(unittest.TestCase):
    VECTORS = [
        # ACK {1000, lowest 1, ranges [1000..1000] [1..1]}, zero delay
        '{"type":"ack","LargestAcked":1000,"LowestAcked":1,'
        '"AckRanges":[{"First":1000,"Last":1000},{"First":1,"Last":1}]}',
    ]
    HEX = [
        "e40500010003616263",  # STREAM id 5, offset 1, FIN, "abc"
        "12ff02012435033435",  # PATHS 255 max, paths 1 (25 ms) and 3 (100 ms)
        "10040a00000101bb",  # ADD_ADDRESS 10.0.0.1:443
        "110310010c030203",  # CLOSE_PATH 3, [10..12] [5..7]
        "0100000005000000000000010000000001",  # RST_STREAM 5, offset 256, code 1
        "0700010007",  # PING code 1, seq 7
    ]

    def test_ack_vector(self):
        self.assertEqual(ok(["frames-write", "--version", "39"], self.VECTORS[0]).strip(),
                         "6403e800000401ff00ff00ff00e90100")

    def test_parse_and_write_back(self):
        for h in self.HEX:
            with self.subTest(h=h):
                parsed = ok(["frames-parse", "--version", "39"], h)
                self.assertEqual(len(parsed.splitlines()), 1)
                self.assertNotIn("error", json.loads(parsed))
                self.assertEqual(ok(["frames-write", "--version", "39"], parsed).strip(), h)

    def test_little_endian_versions(self):
        # Version 37 writes multi-byte fields little-endian.
        self.assertEqual(
            ok(["frames-write", "--version", "37"], '{"type":"ping","Code":1,"SeqID":7}').strip(),
            "0701000700")

    def test_datagram_flow_too_short(self):
        p = run(["frames-parse", "--version", "39"], "3500080000010000000200")
        self.assertEqual(p.returncode, 1)
        self.assertIn("ErrorCode(47): data len 8 too short", p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1)

    def test_close_path_ranges_error_consumes_the_frame(self):
        # A one-range list with the ranges flag: the rest of the frame must not be parsed as
        # further frames.
        lines = ok(["frames-parse", "--version", "39"], "110310008501").splitlines()
        self.assertEqual(len(lines), 1)
        self.assertIn("error", json.loads(lines[0]))

    def test_path_info(self):
        frame = ('{"type":"path_info","PathID":1,"Priority":0,'
                 '"LocalAddr":"192.168.1.2:5000","NIC":"eth0"}')
        h = ok(["frames-write", "--version", "39"], frame).strip()
        self.assertEqual(len(h) // 2, 104)
        back = json.loads(ok(["frames-parse", "--version", "39"], h))
        self.assertEqual(back["LocalAddr"], "192.168.1.2:5000")
        self.assertEqual(back["NIC"], "eth0")


class Header(unittest.TestCase):
    def test_client_header_round_trip(self):
        h = "090807060504030201513033390305"
        j = json.loads(ok(["header-parse", "--perspective", "client"], h))
        self.assertEqual((j["ConnectionID"], j["PathID"], j["VersionNumber"], j["PacketNumber"]),
                         (0x0102030405060708, 3, 39, 5))
        self.assertEqual(ok(["header-write"], json.dumps(j)).strip(), h)

    def test_bad_input_exits_1(self):
        for args, stdin in [(["header-parse", "--perspective", "client"], "zz"),
                            (["frames-parse", "--version", "39"], "1"),
                            (["frames-parse"], "00")]:
            with self.subTest(args=args):
                p = run(args, stdin)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.stderr.startswith("wirecheck: "))


class Values(unittest.TestCase):
    PATH_INFO_64 = (
        "487f0301010d50617468496e666f4672616d6501ff80000104010650617468494401060001085072696f"
        "7269747901060001094c6f63616c41646472010c0001034e4943010c0000001dff80010102103139322e"
        "3136382e312e323a3530303001046574683000")

    def test_path_info_with_first_id_64(self):
        out = ok(["value-encode", "PathInfoFrame", "--first-id", "64"],
                 '{"PathID":1,"Priority":0,"LocalAddr":"192.168.1.2:5000","NIC":"eth0"}')
        self.assertEqual(out.strip(), self.PATH_INFO_64)
        back = json.loads(ok(["value-decode", "PathInfoFrame"], self.PATH_INFO_64))
        self.assertEqual(back, {"PathID": 1, "Priority": 0, "LocalAddr": "192.168.1.2:5000",
                                "NIC": "eth0"})

    def test_huge_claimed_length_fails_at_once(self):
        p = run(["value-decode", "PathInfoFrame"], "f88000000000000000")
        self.assertEqual(p.returncode, 1)


class Crypto(unittest.TestCase):
    KEY = "000102030405060708090a0b0c0d0e0f"
    IV = "01020304"

    def seal_args(self, verb, aead="aesgcm12", pn="5"):
        # The client seals; the server opens (the null forms hash the sender's side in).
        iv = self.IV + "0102030405060708" if aead == "aesgcm16" else self.IV
        side = "client" if verb == "seal" else "server"
        return [verb, "--aead", aead, "--key", self.KEY, "--iv", iv, "--pn", pn, "--ad", "aabb",
                "--perspective", side]

    def test_seal_open_and_tamper(self):
        for aead in ["aesgcm12", "aesgcm16", "fnv128", "fnv64"]:
            with self.subTest(aead=aead):
                sealed = ok(self.seal_args("seal", aead), "00112233").strip()
                self.assertEqual(ok(self.seal_args("open", aead), sealed).strip(), "00112233")
                flipped = sealed[:-1] + ("0" if sealed[-1] != "0" else "1")
                self.assertEqual(run(self.seal_args("open", aead), flipped).returncode, 1)
    def test_aesgcm_matches_python_cryptography(self):
        try:
            from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        except ImportError:
            if os.environ.get("CORVANE_REQUIRE_ORACLES") == "1":
                self.fail("the python cryptography package is missing")
            self.skipTest("the python cryptography package is missing")
        key, ad, pt = bytes.fromhex(self.KEY), bytes.fromhex("aabb"), bytes.fromhex("00112233")
        for aead, tag_len in [("aesgcm12", 12), ("aesgcm16", 16)]:
            for pn in [0, 5, 0x0102030405]:
                with self.subTest(aead=aead, pn=pn):
                    iv = self.IV + ("0102030405060708" if aead == "aesgcm16" else "")
                    # aesgcm12: the 4-byte IV, then the packet number little-endian;
                    # aesgcm16: the 12-byte IV xor the packet number big-endian at its end.
                    if aead == "aesgcm12":
                        nonce = bytes.fromhex(iv) + pn.to_bytes(8, "little")
                    else:
                        nonce = bytes(a ^ b for a, b in
                                      zip(bytes.fromhex(iv), bytes(4) + pn.to_bytes(8, "big")))
                    want = AESGCM(key).encrypt(nonce, pt, ad)
                    want = want[:len(pt) + tag_len]
                    got = ok(self.seal_args("seal", aead, str(pn)), "00112233").strip()
                    self.assertEqual(got, want.hex())

    def test_other_packet_number_fails(self):
        # Another packet number is another nonce.
        sealed = ok(self.seal_args("seal"), "00112233").strip()
        self.assertEqual(run(self.seal_args("open", pn="6"), sealed).returncode, 1)


class HandshakeLoopback(unittest.TestCase):
    DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quic",
                        "internal", "crypto", "data")

    def test_hellos_offer_both_sets_and_the_chain_uses_the_dictionary(self):
        import zlib
        out = ok(["handshake-loopback"], "")
        lines = out.splitlines()
        self.assertIn("client hellos: 3", lines)
        ccs = [l for l in lines if " CCS: " in l]
        self.assertEqual(len(ccs), 3, out)
        # Both set hashes, 8 bytes little-endian each, in either order.
        for l in ccs:
            value = l.split(" CCS: ")[1]
            self.assertTrue(value.endswith(" (16 bytes)"), l)
            halves = sorted([value[:16], value[16:32]])
            self.assertEqual(halves, ["01e8816092921ae8", "7eed8086a2158291"])
        with open(os.path.join(self.DATA, "cert-substrings.bin"), "rb") as f:
            adler = "%08x" % zlib.adler32(f.read())
        self.assertEqual(adler, "22517eb1")
        crt = [l for l in lines if l.startswith("server certificate data: ")]
        self.assertEqual(len(crt), 1, out)
        self.assertRegex(crt[0], r"^server certificate data: compressed; \d+ bytes inflated, "
                         r"zlib dictionary id " + adler + r" \(common-substrings dictionary alone\)$")
        self.assertIn("error: <nil>", lines)


if __name__ == "__main__":
    unittest.main(verbosity=1)
