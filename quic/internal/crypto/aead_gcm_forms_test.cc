#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/test_tools/reference_process.h"
#include "quic/test_tools/hex.h"

namespace quic::crypto {
namespace {

using base::Bytes;

// "-" stands for no bytes in the reference's lines.
Bytes Hex(const std::string& s) { return test_tools::Hex(s == "-" ? "" : s); }
std::string H(base::ByteSpan b) { return b.empty() ? "-" : base::HexEncode(b); }

Bytes Random(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes NonceLE(base::ByteSpan iv, uint64_t pn) {
  Bytes n(iv.begin(), iv.end());
  for (int i = 0; i < 8; ++i) n.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  return n;
}
Bytes NonceXorBE(base::ByteSpan iv, uint64_t pn) {
  Bytes n(iv.begin(), iv.end());
  for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<uint8_t>(pn >> (8 * (7 - i)));
  return n;
}

struct Case {
  Bytes key, iv, ad, pt;
  uint64_t pn;
};

// Sealing and opening agree with the cryptography package: the 12-byte tag is the first 12
// bytes of its 16-byte tag, and the 16-byte form uses the XOR nonce.
TEST(AeadGcm, AgreesWithPythonReference) {
  std::mt19937_64 rng(42);
  std::vector<Case> c12, c16;
  std::vector<std::string> req;
  for (int i = 0; i < 100; ++i) {
    Case c{Random(rng, 16), Random(rng, 4), Random(rng, rng() % 40), Random(rng, rng() % 1400),
           i == 0 ? 0 : (i == 1 ? ~0ULL : rng())};
    req.push_back("gcm-seal " + H(c.key) + " " + H(NonceLE(c.iv, c.pn)) + " " + H(c.ad) + " " +
                  H(c.pt));
    c12.push_back(c);
  }
  for (int i = 0; i < 60; ++i) {
    Case c{Random(rng, i % 2 ? 32 : 16), Random(rng, 12), Random(rng, rng() % 40),
           Random(rng, rng() % 1400), rng()};
    req.push_back("gcm-seal " + H(c.key) + " " + H(NonceXorBE(c.iv, c.pn)) + " " + H(c.ad) + " " +
                  H(c.pt));
    c16.push_back(c);
  }
  auto ans = testing::RunPythonReference("reference.py", req, ::testing::TempDir() + "gcm_req");
  ASSERT_EQ(ans.size(), req.size());
  size_t k = 0;
  for (const auto& c : c12) {
    Bytes ref = Hex(ans[k++]);
    Bytes ref12(ref.begin(), ref.end() - 4);
    auto a = NewAEADAESGCM12(c.key, c.key, c.iv, c.iv);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(H(SealToBytes(**a, c.pt, c.pn, c.ad)), H(ref12));
    auto opened = OpenToBytes(**a, ref12, c.pn, c.ad);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, c.pt);
    // A flipped bit anywhere (body or tag) is refused.
    Bytes bad = ref12;
    bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto r = OpenToBytes(**a, bad, c.pn, c.ad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
    EXPECT_FALSE(OpenToBytes(**a, ref12, c.pn + 1, c.ad).ok());
  }
  for (const auto& c : c16) {
    Bytes ref = Hex(ans[k++]);
    auto a = NewAEADAESGCM(c.key, c.key, c.iv, c.iv);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(H(SealToBytes(**a, c.pt, c.pn, c.ad)), H(ref));
    auto opened = OpenToBytes(**a, ref, c.pn, c.ad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, c.pt);
    Bytes bad = ref;
    bad[rng() % bad.size()] ^= 0x80;
    EXPECT_FALSE(OpenToBytes(**a, bad, c.pn, c.ad).ok());
  }
}

TEST(AeadGcm, ConstructionErrors) {
  Bytes k16(16), k32(32), k24(24), iv4(4), iv12(12), iv8(8);
  struct {
    Bytes ok, mk, oi, mi;
    const char* err;
  } cases12[] = {
      {k32, k16, iv4, iv4, "AES-GCM: expected 16-byte keys and 4-byte IVs"},
      {k16, k32, iv4, iv4, "AES-GCM: expected 16-byte keys and 4-byte IVs"},
      {k16, k16, iv12, iv4, "AES-GCM: expected 16-byte keys and 4-byte IVs"},
      {k16, k16, iv4, iv8, "AES-GCM: expected 16-byte keys and 4-byte IVs"},
  };
  for (const auto& c : cases12) {
    auto r = NewAEADAESGCM12(c.ok, c.mk, c.oi, c.mi);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto r = NewAEADAESGCM(k16, k16, iv4, iv12);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "AES-GCM: expected 12 byte IVs");
  r = NewAEADAESGCM(k24, k24, iv12, iv12);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "crypto/aes: invalid key size 24");
  EXPECT_TRUE(NewAEADAESGCM(k32, k32, iv12, iv12).ok());
}

TEST(AeadGcm, SwappedPairsInteroperateAndSealInPlace) {
  Bytes ka(16, 1), kb(16, 2), ia{1, 2, 3, 4}, ib{5, 6, 7, 8};
  auto client = *NewAEADAESGCM12(kb, ka, ib, ia);
  auto server = *NewAEADAESGCM12(ka, kb, ia, ib);
  Bytes ad{0x0c, 1, 2, 3};
  // In place inside a packet buffer: the destination starts at the plaintext.
  Bytes buf(100, 0);
  for (size_t i = 0; i < 40; ++i) buf[10 + i] = static_cast<uint8_t>(i);
  Bytes pt(buf.begin() + 10, buf.begin() + 50);
  auto sealed =
      client->Seal(std::span<uint8_t>(buf).subspan(10), base::ByteSpan(buf).subspan(10, 40), 7, ad);
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 52u);
  EXPECT_EQ(sealed->data(), buf.data() + 10);
  Bytes ct(sealed->begin(), sealed->end());
  EXPECT_EQ(SealToBytes(*client, pt, 7, ad), ct);
  // The client cannot open its own packets: the directions use different keys.
  EXPECT_FALSE(OpenToBytes(*client, ct, 7, ad).ok());

  // Opening in place; a failure restores the ciphertext so another key can be tried.
  Bytes bad_ad = ad;
  bad_ad[0] ^= 1;
  auto fail = server->Open(std::span<uint8_t>(buf).subspan(10), base::ByteSpan(buf).subspan(10, 52),
                           7, bad_ad);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + 62), ct);
  auto opened =
      server->Open(std::span<uint8_t>(buf).subspan(10), base::ByteSpan(buf).subspan(10, 52), 7, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), pt);

  // A destination that overlaps the ciphertext a few bytes earlier works too, and a failure
  // there also leaves the ciphertext intact.
  std::copy(ct.begin(), ct.end(), buf.begin() + 10);
  auto shifted_fail =
      server->Open(std::span<uint8_t>(buf).subspan(6), base::ByteSpan(buf).subspan(10, 52), 8, ad);
  ASSERT_FALSE(shifted_fail.ok());
  EXPECT_EQ(Bytes(buf.begin() + 10, buf.begin() + 62), ct);
  auto shifted =
      server->Open(std::span<uint8_t>(buf).subspan(6), base::ByteSpan(buf).subspan(10, 52), 7, ad);
  ASSERT_TRUE(shifted.ok());
  EXPECT_EQ(shifted->data(), buf.data() + 6);
  EXPECT_EQ(Bytes(shifted->begin(), shifted->end()), pt);

  // Empty plaintext: exactly the tag, opening gives an empty plaintext.
  Bytes tag_only = SealToBytes(*server, {}, 1, ad);
  EXPECT_EQ(tag_only.size(), 12u);
  auto empty = OpenToBytes(*client, tag_only, 1, ad);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(OpenToBytes(*client, Bytes(11), 1, ad).ok());
  // A destination that is too small is the one sealing failure.
  Bytes small(10);
  EXPECT_FALSE(client->Seal(small, Bytes(5), 1, ad).ok());
}

}  // namespace
}  // namespace quic::crypto
