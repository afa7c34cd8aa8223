"""Drives the wirecheck tool end to end: byte vectors worked out by hand for the wire
formats, round trips through JSON, error exits, and AES-GCM sealing checked against Python's
cryptography package (skipped where it is missing, failed then under CORVANE_REQUIRE_ORACLES=1)."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import oracle_require  # noqa: E402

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
        AESGCM = oracle_require.require_module(
            self, "cryptography.hazmat.primitives.ciphers.aead", "python3-cryptography").AESGCM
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


def gcm_or_skip(test):
    m = oracle_require.require_module(test, "cryptography.hazmat.primitives.ciphers",
                                      "python3-cryptography")
    return m.Cipher, m.algorithms, m.modes


class Packets(unittest.TestCase):
    """pack and unpack against AES-128-GCM from Python's cryptography package: 12-byte tags (the
    first 12 bytes of the 16-byte GCM tag), nonce = 4-byte IV || packet number little-endian."""
    KEY = "00112233445566778899aabbccddeeff"
    IV = "0a0b0c0d"
    CID = 0x1122334455667788

    def args(self, verb, level, pn=None):
        a = [verb, "--version", "39", "--level", str(level), "--key", self.KEY, "--iv", self.IV,
             "--cid", hex(self.CID)]
        return a + (["--pn", str(pn)] if pn is not None else [])

    @staticmethod
    def header_length(packet):
        flags = packet[0]
        n = 1 + 8 + (4 if flags & 0x01 else 0) + 1
        return n + {0x00: 1, 0x10: 2, 0x20: 4, 0x30: 6}[flags & 0x30]

    def nonce(self, pn):
        return bytes.fromhex(self.IV) + pn.to_bytes(8, "little")

    def gcm_open(self, packet, pn):
        Cipher, algorithms, modes = gcm_or_skip(self)
        hl = self.header_length(packet)
        ad, body = packet[:hl], packet[hl:]
        ct, tag = body[:-12], body[-12:]
        d = Cipher(algorithms.AES(bytes.fromhex(self.KEY)),
                   modes.GCM(self.nonce(pn), tag, min_tag_length=12)).decryptor()
        d.authenticate_additional_data(ad)
        return d.update(ct) + d.finalize()

    def gcm_seal(self, header, pn, plaintext):
        Cipher, algorithms, modes = gcm_or_skip(self)
        e = Cipher(algorithms.AES(bytes.fromhex(self.KEY)), modes.GCM(self.nonce(pn))).encryptor()
        e.authenticate_additional_data(header)
        ct = e.update(plaintext) + e.finalize()
        return header + ct + e.tag[:12]

    FRAMES = [
        '{"type":"stop_waiting","LeastUnacked":5}',
        '{"type":"ack","LargestAcked":40,"LowestAcked":1,"DelayTime":1000000}',
        '{"type":"window_update","StreamID":5,"ByteOffset":65536}',
        '{"type":"rst_stream","StreamID":7,"ErrorCode":6,"ByteOffset":12}',
        '{"type":"stream","StreamID":5,"Offset":1000,"Data":"' + "ab" * 300 + '"}',
    ]

    def test_packer_output_opens_with_python(self):
        for level, pn, version_flag in [(2, 7, True), (3, 7, False), (3, 255, False),
                                        (3, 256, False), (3, 65536, False), (3, 2**32, False)]:
            with self.subTest(level=level, pn=pn):
                packet = bytes.fromhex(ok(self.args("pack", level, pn), "\n".join(self.FRAMES)))
                self.assertEqual(bool(packet[0] & 0x01), version_flag)
                hl = self.header_length(packet)
                pn_len = {0x00: 1, 0x10: 2, 0x20: 4, 0x30: 6}[packet[0] & 0x30]
                want_len = 1 if pn <= 255 else 2 if pn <= 65535 else 4 if pn < 2**32 else 6
                self.assertEqual(pn_len, want_len)
                self.assertEqual(int.from_bytes(packet[hl - pn_len:hl], "big"), pn)
                self.assertEqual(int.from_bytes(packet[1:9], "little"), self.CID)
                # The plaintext is the frames as frames-write writes them, in the input's order.
                plain = self.gcm_open(packet, pn)
                wrote = ok(["frames-write", "--version", "39", "--pn", str(pn), "--pnlen",
                            str(pn_len)], "\n".join(self.FRAMES)).split()
                self.assertEqual(plain.hex(), "".join(wrote))

    def test_ping_is_untracked_and_carries_number_zero(self):
        packet = bytes.fromhex(ok(self.args("pack", 3, 7), '{"type":"ping","Code":1,"SeqID":9}'))
        self.assertEqual(packet[self.header_length(packet) - 1], 0)
        self.assertEqual(self.gcm_open(packet, 0).hex(), "0700010009")

    def test_python_sealed_packets_open_in_the_unpacker(self):
        header = bytes([0x08]) + self.CID.to_bytes(8, "little") + bytes([0, 9])
        cases = [
            ("0700010009", ['{"type":"ping","Code":1,"SeqID":9}']),
            ("0000" "0700020003" "000000",
             ['{"type":"ping","Code":2,"SeqID":3}']),
            ("a0050003616263",
             ['{"type":"stream","StreamID":5,"FinBit":false,"DataLenPresent":true,"Offset":0,'
              '"Data":"616263"}']),
        ]
        for plain, want in cases:
            with self.subTest(plain=plain):
                packet = self.gcm_seal(header, 9, bytes.fromhex(plain))
                out = ok(self.args("unpack", 3), packet.hex()).splitlines()
                self.assertEqual([json.loads(l) for l in out], [json.loads(w) for w in want])

    def test_a_flipped_byte_is_quic_error_12(self):
        header = bytes([0x08]) + self.CID.to_bytes(8, "little") + bytes([0, 9])
        packet = bytearray(self.gcm_seal(header, 9, bytes.fromhex("0700010009")))
        for at in [1, len(header), len(packet) - 1]:
            with self.subTest(at=at):
                bad = bytearray(packet)
                bad[at] ^= 0x40
                p = run(self.args("unpack", 3), bytes(bad).hex())
                self.assertEqual(p.returncode, 1)
                self.assertIn("QuicError 12: DecryptionFailure", p.stderr)

    def test_unpacker_error_codes(self):
        header = bytes([0x08]) + self.CID.to_bytes(8, "little") + bytes([0, 9])
        for plain, want in [("", "QuicError 48: MissingPayload"),
                            ("0a", "QuicError 4: InvalidFrameData: unknown type byte 0xa"),
                            ("1f", "QuicError 4: InvalidFrameData: unknown type byte 0x1f"),
                            ("25", "unimplemented: CONGESTION_FEEDBACK")]:
            with self.subTest(plain=plain):
                p = run(self.args("unpack", 3), self.gcm_seal(header, 9, bytes.fromhex(plain)).hex())
                self.assertEqual(p.returncode, 1)
                self.assertIn(want, p.stderr)

    def test_levels_round_trip(self):
        frames = "\n".join(self.FRAMES[:4])
        for level in [1, 2, 3, 4]:
            with self.subTest(level=level):
                packet = ok(self.args("pack", level, 300), frames)
                out = ok(self.args("unpack", level), packet).splitlines()
                self.assertEqual([json.loads(l)["type"] for l in out],
                                 ["stop_waiting", "ack", "window_update", "rst_stream"])


if __name__ == "__main__":
    unittest.main(verbosity=1)
