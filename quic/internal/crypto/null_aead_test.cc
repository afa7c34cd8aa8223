/*
 * Pins the exact bytes that the keyless packet protections produce, and the FNV-1a hashes beneath
 * them. The hash vectors matter to the rest, because the 128-bit layout test recomputes its
 * expected tag with Fnv1a128 and the 64-bit test reuses the "foobar" vector. Layout tests seal
 * through SealToBytes, compare the bytes, then open with another packet number to show that it has
 * no influence. Failures are matched on their full error text, so rewording a message breaks these
 * tests.
 */
#include "quic/internal/crypto/null_aead.h"

#include <gtest/gtest.h>

#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/fnv.h"

namespace quic::crypto {
namespace {

using base::Bytes;

// Copies the characters without a terminating NUL, so the empty literal gives zero bytes. A
// literal with a NUL inside would be cut there when it converts to std::string.
Bytes NullBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Published FNV-1a vectors (the 128-bit ones as the Go standard library computes them).
TEST(Fnv, PublishedVectors) {
  struct {
    const char* in;
    uint64_t h64;
    uint64_t hi, lo;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL, 0x6c62272e07bb0142ULL, 0x62b821756295c58dULL},
      {"a", 0xaf63dc4c8601ec8cULL, 0xd228cb696f1a8cafULL, 0x78912b704e4a8964ULL},
      {"foobar", 0x85944171f73967e8ULL, 0x343e1662793c64bfULL, 0x6f0d3597ba446f18ULL},
      {"chongo was here!\n", 0x46810940eff5f915ULL, 0xd09f538fec03781aULL, 0x034e1e32bab19a75ULL},
  };
  for (const auto& c : cases) {
    Bytes in = NullBytes(c.in);
    EXPECT_EQ(HashCert(in), c.h64) << c.in;
    // The halves are uneven on purpose for short inputs: "foobar" is written as 3 + 3 bytes, "a"
    // as 0 + 1 and "" as two empty writes, so an empty write must leave the state unchanged.
    Fnv1a128 h;
    // Split writes equal one write.
    h.Write(base::ByteSpan(in).first(in.size() / 2));
    h.Write(base::ByteSpan(in).subspan(in.size() / 2));
    EXPECT_EQ(h.High(), c.hi) << c.in;
    EXPECT_EQ(h.Low(), c.lo) << c.in;
  }
}

TEST(NullAead, Fnv128TagLayoutAndSides) {
  auto client = NewNullAEADFNV128a(protocol::PerspectiveClient);
  // The tag covers the sealing side's label, so what the client seals has to be opened by an
  // object that belongs to the server.
  auto server = NewNullAEADFNV128a(protocol::PerspectiveServer);
  auto other_client = NewNullAEAD(protocol::PerspectiveClient, protocol::Version39);
  Bytes ad = NullBytes("header"), pt = NullBytes("payload");
  Bytes sealed = SealToBytes(*client, pt, 5, ad);
  ASSERT_EQ(sealed.size(), pt.size() + 12);
  Fnv1a128 h;
  h.Write(ad);
  h.Write(pt);
  // The label goes in last, after header and payload; FNV depends on order, so moving it would
  // change the tag.
  h.Write(NullBytes("Client"));
  // The 12 tag bytes are the low 96 bits of the hash in little-endian order: bytes 0 to 7 hold
  // Low() and bytes 8 to 11 the lower half of High(). The upper 32 bits of High() are not sent.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sealed[i], static_cast<uint8_t>(h.Low() >> (8 * i)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sealed[8 + i], static_cast<uint8_t>(h.High() >> (8 * i)));
  EXPECT_EQ(Bytes(sealed.begin() + 12, sealed.end()), pt);

  // The packet number is not used; opening returns a view into the received bytes.
  auto opened = server->Open({}, sealed, 999, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->data(), sealed.data() + 12);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), pt);

  // A second client expects the label "Server" and so rejects bytes sealed by a client; a
  // one-letter header change alters the hash; 11 bytes are one short of a tag.
  struct {
    std::shared_ptr<const AEAD> opener;
    Bytes data, ad;
    const char* err;
  } fails[] = {
      {other_client, sealed, ad, "NullAEAD: failed to authenticate received data"},
      {server, sealed, NullBytes("headeR"), "NullAEAD: failed to authenticate received data"},
      {server, Bytes(11), ad, "NullAEAD: ciphertext cannot be less than 12 bytes long"},
  };
  for (const auto& f : fails) {
    auto r = f.opener->Open({}, f.data, 0, f.ad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), f.err);
  }
}

// Sealing may write over its own input. The 20 plaintext bytes start at offset 4 and so does the
// output, so the payload has to move up by 12 to offsets 16 to 35. Source and destination overlap
// in offsets 16 to 23, which a plain forward copy, or writing the tag first, would corrupt.
TEST(NullAead, Fnv128SealsInPlace) {
  auto client = NewNullAEADFNV128a(protocol::PerspectiveClient);
  Bytes buf(64, 0);
  for (int i = 0; i < 20; ++i) buf[4 + i] = static_cast<uint8_t>(i + 1);
  Bytes pt(buf.begin() + 4, buf.begin() + 24);
  // The expected bytes come from a separate copy of the plaintext, taken before the in-place call
  // overwrites the buffer.
  Bytes expect = SealToBytes(*client, pt, 0, NullBytes("h"));
  auto r = client->Seal(std::span<uint8_t>(buf).subspan(4), base::ByteSpan(buf).subspan(4, 20), 0,
                        NullBytes("h"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->begin(), r->end()), expect);
}

TEST(NullAead, Fnv64) {
  auto a = NewNullAEAD(protocol::PerspectiveServer, protocol::VersionTLS);
  EXPECT_EQ(a->Overhead(), 8u);
  // Header "foo" and payload "bar" hash as one run, "foobar", so the published vector serves as
  // the expected tag.
  Bytes ad = NullBytes("foo"), pt = NullBytes("bar");
  Bytes sealed = SealToBytes(*a, pt, 1, ad);
  // FNV-1a-64 of "foobar", big-endian, after the payload.
  Bytes expect = NullBytes("bar");
  for (uint8_t b : Bytes{0x85, 0x94, 0x41, 0x71, 0xf7, 0x39, 0x67, 0xe8}) expect.push_back(b);
  EXPECT_EQ(sealed, expect);
  auto opened = NewNullAEADFNV64a()->Open({}, sealed, 2, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), pt);
  auto r = a->Open({}, sealed, 1, NullBytes("fox"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "NullAEAD: failed to authenticate received data");
  r = a->Open({}, Bytes(7), 1, ad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "NullAEAD: ciphertext cannot be less than 8 bytes long");
}

// This protection appends four 0xFF bytes and checks only those on opening. A message of just the
// four bytes is valid and yields an empty payload.
TEST(DisableAead, OpensAnythingEndingInFF) {
  auto a = NewDisableAEAD(protocol::PerspectiveClient);
  EXPECT_EQ(a->Overhead(), 4u);
  Bytes sealed = SealToBytes(*a, NullBytes("abc"), 1, NullBytes("hdr"));
  EXPECT_EQ(sealed, (Bytes{'a', 'b', 'c', 0xFF, 0xFF, 0xFF, 0xFF}));
  // Neither header nor packet number matter.
  auto r = a->Open({}, sealed, 77, NullBytes("other"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->begin(), r->end()), NullBytes("abc"));
  r = a->Open({}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 0, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The cases are one byte too few, a wrong last byte and a wrong first byte of the four, so a
  // check of only part of the tag would be caught.
  struct {
    Bytes in;
    const char* err;
  } fails[] = {
      {Bytes{0xFF, 0xFF, 0xFF}, "disableAEAD: ciphertext cannot be less than 4 bytes long"},
      {Bytes{1, 0xFF, 0xFF, 0xFE}, "disableAEAD: failed to authenticate received data"},
      {Bytes{0xFE, 0xFF, 0xFF, 0xFF}, "disableAEAD: failed to authenticate received data"},
  };
  for (const auto& f : fails) {
    auto e = a->Open({}, f.in, 0, {});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), f.err);
  }
}

}  // namespace
}  // namespace quic::crypto
