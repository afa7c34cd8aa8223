/*
 * Checks the key derivation and the primitives beneath it from three directions: published RFC
 * vectors, answers computed by a Python reference script, and properties that must hold between
 * derived keys. Inputs supplies one fixed set of handshake values, and Derive runs deriveKeys on
 * it with 16-byte keys. Tests that need a variation copy the inputs, change one field and compare
 * with the unchanged result. The reference tests pass requests as text lines in hex and read the
 * answers back in the same order.
 */
#include "quic/internal/crypto/key_derivation.h"

#include <gtest/gtest.h>

#include <random>

#include "quic/internal/crypto/curve25519_kex.h"
#include "quic/internal/crypto/hkdf.h"
#include "quic/test_tools/reference_process.h"
#include "quic/test_tools/hex.h"

namespace quic::crypto {
namespace {

using base::Bytes;

// Both ends are included. The counter is an int so that a range ending at 0xff terminates; a
// uint8_t would wrap to 0 and never pass the end.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The three cases cover short inputs with salt and info, inputs longer than a hash block with an
// output of 82 bytes that spans three 32-byte expand blocks, and empty salt and info, which take
// the branches that leave those parameters out.
TEST(Hkdf, Rfc5869Vectors) {
  struct {
    Bytes ikm, salt, info;
    size_t len;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), Range(0, 12), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto r = HkdfSha256(c.ikm, c.salt, c.info, c.len);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(base::HexEncode(*r), c.okm);
  }
  // 8161 bytes is the smallest length that must be refused.
  EXPECT_FALSE(HkdfSha256(Bytes(1), {}, {}, 255 * 32 + 1).ok());
}

TEST(Curve25519, Rfc7748Vectors) {
  // Section 6.1: both sides reach the same secret and the published public values.
  Bytes a = test_tools::Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = test_tools::Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto ka = *NewCurve25519KEXFromSecret(a);
  auto kb = *NewCurve25519KEXFromSecret(b);
  EXPECT_EQ(base::HexEncode(ka->PublicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::HexEncode(kb->PublicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = ka->CalculateSharedKey(kb->PublicKey());
  auto s2 = kb->CalculateSharedKey(ka->PublicKey());
  ASSERT_TRUE(s1.ok() && s2.ok());
  // Checking the value as well as the agreement matters: two sides with the same mistake would
  // still agree with each other.
  EXPECT_EQ(base::HexEncode(*s1),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*s1, *s2);
  // Section 5.2, first vector: the scalar is clamped the same way.
  auto k = *NewCurve25519KEXFromSecret(
      test_tools::Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  auto s = k->CalculateSharedKey(
      test_tools::Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(base::HexEncode(*s),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // One byte short of a valid public key; the exact error text is part of what is checked.
  auto bad = ka->CalculateSharedKey(Bytes(31));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "Curve25519: expected public key of 32 byte");
  // A low-order point gives no shared secret.
  EXPECT_FALSE(ka->CalculateSharedKey(Bytes(32, 0)).ok());
}

// The RFC vectors use fixed peers; here a fixed secret meets a freshly generated public key, so
// each run compares a new exchange with the reference.
TEST(Curve25519, FreshPairsAgreeWithPython) {
  auto k1 = *NewCurve25519KEX();
  auto k2 = *NewCurve25519KEX();
  // Equal public values from two calls would mean that the secrets are not drawn anew.
  EXPECT_NE(Bytes(k1->PublicKey().begin(), k1->PublicKey().end()),
            Bytes(k2->PublicKey().begin(), k2->PublicKey().end()));
  Bytes secret(32, 0x11);
  auto k = *NewCurve25519KEXFromSecret(secret);
  auto ans = testing::RunPythonReference(
      "reference.py",
      {"x25519-pub " + base::HexEncode(secret),
       "x25519 " + base::HexEncode(secret) + " " + base::HexEncode(k1->PublicKey())},
      ::testing::TempDir() + "x25519_req");
  // Stops the test before the answers are indexed if the script returned fewer lines than
  // requested.
  ASSERT_EQ(ans.size(), 2u);
  EXPECT_EQ(base::HexEncode(k->PublicKey()), ans[0]);
  EXPECT_EQ(base::HexEncode(*k->CalculateSharedKey(k1->PublicKey())), ans[1]);
}

// Each byte field has its own fill value, so a derivation that mixed up two of them would give
// different output. The eight bytes of the connection ID all differ, which makes its byte order
// visible. The nonces hold a client nonce alone unless a test extends them.
struct Inputs {
  Bytes secret = Bytes(32, 7);
  Bytes nonces = Bytes(32, 1);
  protocol::ConnectionID cid = 0x0102030405060708ULL;
  Bytes chlo = Bytes(1040, 'c');
  Bytes scfg = Bytes(120, 's');
  Bytes cert = Bytes(500, 'x');
  Bytes div = Bytes(32, 9);
};

// With swap true the result is the client's view: my_ is the client's write direction and other_
// the server's.
base::Result<DerivedKeys> Derive(const Inputs& in, bool fs, bool swap) {
  return deriveKeys(fs, in.secret, in.nonces, in.cid, in.chlo, in.scfg, in.cert, in.div, 16, swap);
}

// The layout (labels, little-endian connection ID, split, diversification) checked against
// HKDF computed by the cryptography package.
TEST(KeyDerivation, LayoutAgreesWithPython) {
  Inputs in;
  in.nonces = Bytes(40, 1);  // client nonce and an 8-byte server nonce
  std::string info_init = base::HexEncode(Bytes{'Q', 'U', 'I', 'C', ' ', 'k', 'e', 'y', ' ', 'e',
                                                'x', 'p', 'a', 'n', 's', 'i', 'o', 'n', 0});
  std::string fs_label = "QUIC forward secure key expansion";
  // The label with its terminating zero byte.
  Bytes fsl(fs_label.c_str(), fs_label.c_str() + fs_label.size() + 1);
  // The connection ID is spelled out byte-reversed instead of being computed, so the expected
  // order does not depend on the code under test.
  std::string tail = "0807060504030201" + base::HexEncode(in.chlo) + base::HexEncode(in.scfg) +
                     base::HexEncode(in.cert);
  // Both requests differ only in the label. The 40 bytes asked for are two 16-byte keys and two
  // 4-byte IVs, the length deriveKeys requests for this key size.
  auto ans = testing::RunPythonReference(
      "reference.py",
      {"hkdf " + base::HexEncode(in.secret) + " " + base::HexEncode(in.nonces) + " " + info_init +
           tail + " 40",
       "hkdf " + base::HexEncode(in.secret) + " " + base::HexEncode(in.nonces) + " " +
           base::HexEncode(fsl) + tail + " 40"},
      ::testing::TempDir() + "kdf_req");
  ASSERT_EQ(ans.size(), 2u);
  Bytes init = test_tools::Hex(ans[0]), fs = test_tools::Hex(ans[1]);
  auto sub = [](const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from),
                 b.begin() + static_cast<ptrdiff_t>(from + n));
  };
  // Forward secure, server side (no swap): other = client's write, my = server's write.
  auto k = Derive(in, true, false);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->other_key, sub(fs, 0, 16));
  EXPECT_EQ(k->my_key, sub(fs, 16, 16));
  EXPECT_EQ(k->other_iv, sub(fs, 32, 4));
  EXPECT_EQ(k->my_iv, sub(fs, 36, 4));
  // Initial keys, client side: the server's half is diversified.
  k = Derive(in, false, true);
  ASSERT_TRUE(k.ok());
  // The client's own half comes straight from the expansion, at offsets 0 and 32, because only the
  // server's half is diversified.
  EXPECT_EQ(k->my_key, sub(init, 0, 16));
  EXPECT_EQ(k->my_iv, sub(init, 32, 4));
  // Rebuilds the diversification input by hand: server key bytes 16-31, then server IV bytes
  // 36-39, 20 bytes in all. The request below asks for 20 bytes back, to be split at 16 again.
  Bytes div_ikm = sub(init, 16, 16);
  Bytes siv = sub(init, 36, 4);
  div_ikm.insert(div_ikm.end(), siv.begin(), siv.end());
  auto d = testing::RunPythonReference(
      "reference.py",
      {"hkdf " + base::HexEncode(div_ikm) + " " + base::HexEncode(in.div) + " " +
       base::HexEncode(Bytes{'Q', 'U', 'I', 'C', ' ', 'k', 'e', 'y', ' ', 'd', 'i', 'v',
                             'e', 'r', 's', 'i', 'f', 'i', 'c', 'a', 't', 'i', 'o', 'n'}) +
       " 20"},
      ::testing::TempDir() + "div_req");
  ASSERT_EQ(d.size(), 1u);
  Bytes dv = test_tools::Hex(d[0]);
  EXPECT_EQ(k->other_key, sub(dv, 0, 16));
  EXPECT_EQ(k->other_iv, sub(dv, 16, 4));
}

// Each side derives its AEAD separately from the same inputs, and each must open what the other
// sealed. This fails if the swap is wrong on one side, or if only one side diversifies the
// server's keys.
TEST(KeyDerivation, ClientAndServerInteroperate) {
  Inputs in;
  for (bool fs : {false, true}) {
    auto c = DeriveQuicCryptoAESKeys(fs, in.secret, in.nonces, in.cid, in.chlo, in.scfg, in.cert,
                                     in.div, protocol::PerspectiveClient);
    auto s = DeriveQuicCryptoAESKeys(fs, in.secret, in.nonces, in.cid, in.chlo, in.scfg, in.cert,
                                     in.div, protocol::PerspectiveServer);
    ASSERT_TRUE(c.ok() && s.ok());
    Bytes ad{1, 2, 3}, pt{'h', 'i'};
    auto o1 = OpenToBytes(**s, SealToBytes(**c, pt, 3, ad), 3, ad);
    auto o2 = OpenToBytes(**c, SealToBytes(**s, pt, 4, ad), 4, ad);
    ASSERT_TRUE(o1.ok() && o2.ok()) << fs;
    EXPECT_EQ(*o1, pt);
    EXPECT_EQ(*o2, pt);
  }
}

TEST(KeyDerivation, InputSensitivity) {
  Inputs in;
  // Both baselines are the client's view, so the server's direction is in the other_ fields.
  auto base_init = *Derive(in, false, true);
  auto base_fs = *Derive(in, true, true);

  // Another diversification nonce changes only the server's direction of the initial keys.
  Inputs other = in;
  // A single flipped bit is enough to give an unrelated HKDF output.
  other.div[0] ^= 1;
  auto k = *Derive(other, false, true);
  EXPECT_EQ(k.my_key, base_init.my_key);
  EXPECT_EQ(k.my_iv, base_init.my_iv);
  EXPECT_NE(k.other_key, base_init.other_key);
  EXPECT_NE(k.other_iv, base_init.other_iv);
  // Forward-secure keys ignore it.
  auto f = *Derive(other, true, true);
  EXPECT_EQ(f.other_key, base_fs.other_key);
  EXPECT_EQ(f.other_iv, base_fs.other_iv);

  // One changed byte of the hello, the configuration or the certificate changes all four.
  for (int which = 0; which < 3; ++which) {
    Inputs m = in;
    Bytes& b = which == 0 ? m.chlo : (which == 1 ? m.scfg : m.cert);
    // Flips one bit in the middle of the field, at index 520 of the hello, 60 of the configuration
    // or 250 of the certificate, so a derivation that used only the start or end of a field would
    // be caught.
    b[b.size() / 2] ^= 0x40;
    auto x = *Derive(m, false, true);
    EXPECT_NE(x.my_key, base_init.my_key);
    EXPECT_NE(x.other_key, base_init.other_key);
    EXPECT_NE(x.my_iv, base_init.my_iv);
    EXPECT_NE(x.other_iv, base_init.other_iv);
  }
  // An empty server nonce: the salt is the client nonce alone.
  Inputs e = in;
  e.nonces.resize(32);
  EXPECT_TRUE(Derive(e, true, false).ok());
  e.nonces.push_back(5);  // a zero byte would equal the shorter salt: HMAC pads keys with zeros
  // Compares a 33-byte salt with the 32-byte one, which shows that the bytes after the client
  // nonce reach the derivation.
  EXPECT_NE(Derive(e, true, false)->my_key, Derive(in, true, false)->my_key);
}

}  // namespace
}  // namespace quic::crypto
