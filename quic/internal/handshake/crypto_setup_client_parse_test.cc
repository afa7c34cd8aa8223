// The server configuration parser and the version list check of the client crypto setup.
#include <gtest/gtest.h>

#include <functional>

#include "quic/internal/crypto/curve25519_kex.h"
#include "quic/internal/handshake/crypto_setup_client.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

using base::Bytes;

Bytes ParseBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Writes the low n bytes of v, least significant first, so ParseLE(32, 3) gives 20 00 00. The
// shift grows by 8 per byte, so n must not exceed 8, the width of v.
Bytes ParseLE(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RFC 7748 section 6.1: Bob's public value and Alice's secret.
const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// A configuration that parses, used as the base from which the other tests change one entry at a
// time. PUBS is a 3-byte little-endian length followed by the value, here 3 + 32 = 35 bytes; KEXS
// and AEAD are lists of 4-byte names.
HandshakeMessage GoodConfig() {
  Bytes pub;
  EXPECT_TRUE(base::HexDecode(kBobPublic, pub));
  HandshakeMessage m;
  m.Tag = TagSCFG;
  m.Data[TagSCID] = Bytes(16, 1);
  m.Data[TagKEXS] = ParseBytes("C255");
  m.Data[TagAEAD] = ParseBytes("AESG");
  m.Data[TagPUBS] = Cat({ParseLE(32, 3), pub});
  m.Data[TagOBIT] = Bytes(8, 2);
  m.Data[TagEXPY] = ParseLE(1700000000, 8);
  return m;
}

Bytes Encode(const HandshakeMessage& m) {
  Bytes b;
  m.Write(b);
  return b;
}

// The client's key pair is made inside the parser, so there is no fixed secret to compare with;
// the test computes the secret from the other side instead.
TEST(ParseServerConfig, GoodConfigGivesASharedSecretBothSidesAgreeOn) {
  Bytes raw = Encode(GoodConfig());
  auto sc = parseServerConfig(raw);
  ASSERT_TRUE(sc.ok()) << sc.error().Text();
  // The bytes must be kept exactly as received, because the encoded configuration is itself an
  // input to the server proof and to key derivation.
  EXPECT_EQ((*sc)->raw, raw);
  EXPECT_EQ((*sc)->ID, Bytes(16, 1));
  EXPECT_EQ((*sc)->obit, Bytes(8, 2));
  EXPECT_EQ((*sc)->expiry, 1700000000u);
  // RFC 7748 6.1: Bob's secret with the client's public value gives the same secret.
  Bytes bob_secret;
  ASSERT_TRUE(base::HexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                              bob_secret));
  auto bob = crypto::NewCurve25519KEXFromSecret(bob_secret);
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(*(*bob)->CalculateSharedKey((*sc)->kex->PublicKey()), (*sc)->sharedSecret);
}

// Each case edits a fresh GoodConfig and goes through the encoder, so the parser sees real message
// bytes. In the table a missing entry gives 35, a badly sized one 31, and a list without the
// supported algorithm 40.
TEST(ParseServerConfig, EntryRules) {
  Bytes pub;
  ASSERT_TRUE(base::HexDecode(kBobPublic, pub));
  struct Case {
    const char* name;
    std::function<void(HandshakeMessage&)> edit;
    qerr::ErrorCode code;  // 0: parses
    std::string detail;
  } cases[] = {
      {"no SCID", [](auto& m) { m.Data.erase(TagSCID); }, 35, "SCID"},
      {"short SCID", [](auto& m) { m.Data[TagSCID] = Bytes(15, 1); }, 31, "SCID"},
      {"no KEXS", [](auto& m) { m.Data.erase(TagKEXS); }, 35, "KEXS"},
      {"ragged KEXS", [](auto& m) { m.Data[TagKEXS] = ParseBytes("C255P"); }, 31, "KEXS"},
      {"no C255", [](auto& m) { m.Data[TagKEXS] = ParseBytes("P256"); }, 40,
       "KEXS: Could not find C255, other key exchanges are not supported"},
      {"no AEAD", [](auto& m) { m.Data.erase(TagAEAD); }, 35, "AEAD"},
      {"ragged AEAD", [](auto& m) { m.Data[TagAEAD] = ParseBytes("AES"); }, 31, "AEAD"},
      {"no AESG", [](auto& m) { m.Data[TagAEAD] = ParseBytes("CC20"); }, 40, "AEAD"},
      {"no PUBS", [](auto& m) { m.Data.erase(TagPUBS); }, 35, "PUBS"},
      {"two stray bytes",
       [&](auto& m) {
         // After the 35 bytes of the first entry, two bytes remain, too few for another 3-byte
         // length; they are tolerated.
         m.Data[TagPUBS] = Cat({ParseLE(32, 3), pub, Bytes{1, 2}});
       },
       0, ""},
      {"zero-length entry",
       [&](auto& m) {
         // An empty entry spoils the list even though a usable value follows it.
         m.Data[TagPUBS] = Cat({ParseLE(0, 3), ParseLE(32, 3), pub});
       },
       31, "PUBS"},
      {"entry past the end",
       [&](auto& m) {
         // The length announces 33 bytes where 32 follow.
         m.Data[TagPUBS] = Cat({ParseLE(33, 3), pub});
       },
       31, "PUBS"},
      {"C255 second, one value", [](auto& m) { m.Data[TagKEXS] = ParseBytes("P256C255"); }, 35,
       "KEXS not in PUBS"},
      {"C255 second, two values",
       [&](auto& m) {
         // Values are matched to KEXS by position: C255 is at index 1, so its value is the second
         // one and the two bytes 9, 9 belong to P256. With a single value, as in the case before,
         // index 1 does not exist.
         m.Data[TagKEXS] = ParseBytes("P256C255");
         m.Data[TagPUBS] = Cat({ParseLE(2, 3), Bytes{9, 9}, ParseLE(32, 3), pub});
       },
       0, ""},
      {"short public value",
       [&](auto& m) {
         // The length agrees with the 31 bytes present, so the framing holds and the failure comes
         // from the value itself: a Curve25519 public value has 32 bytes.
         m.Data[TagPUBS] = Cat({ParseLE(31, 3), Bytes(31, 9)});
       },
       31, "PUBS"},
      {"no OBIT", [](auto& m) { m.Data.erase(TagOBIT); }, 35, "OBIT"},
      {"short OBIT", [](auto& m) { m.Data[TagOBIT] = Bytes(7, 0); }, 31, "OBIT"},
      {"no EXPY", [](auto& m) { m.Data.erase(TagEXPY); }, 35, "EXPY"},
      {"long EXPY", [](auto& m) { m.Data[TagEXPY] = Bytes(9, 0); }, 31, "EXPY"},
  };
  for (const auto& c : cases) {
    HandshakeMessage m = GoodConfig();
    c.edit(m);
    auto sc = parseServerConfig(Encode(m));
    if (c.code == 0) {
      EXPECT_TRUE(sc.ok()) << c.name << ": " << sc.error().Text();
      continue;
    }
    // Stops the test when a bad configuration parses, since the checks below need an error to look
    // at.
    ASSERT_FALSE(sc.ok()) << c.name;
    EXPECT_EQ(sc.error().Kind(), base::ErrorKind::kQuic) << c.name;
    EXPECT_EQ(sc.error().Code(), c.code) << c.name;
    EXPECT_EQ(sc.error().Detail(), c.detail) << c.name;
  }

  // A wrong message tag is reported with a plain text, so the whole text is compared here instead
  // of code and detail.
  HandshakeMessage wrong = GoodConfig();
  wrong.Tag = TagSHLO;
  EXPECT_EQ(parseServerConfig(Encode(wrong)).error().Text(), "ServerConfig must have TagSCFG");
}

// An expiry of all ones is cut to 2^62 - 1.
TEST(ParseServerConfig, ExpiryIsCappedAndComparedInSeconds) {
  HandshakeMessage m = GoodConfig();
  m.Data[TagEXPY] = Bytes(8, 0xFF);
  auto sc = parseServerConfig(Encode(m));
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ((*sc)->expiry, 0x3FFFFFFFFFFFFFFFULL);
  // The largest nanosecond time is about 9.2e9 seconds, far below the capped expiry. Turning that
  // expiry into nanoseconds would overflow 64 bits, so the comparison has to avoid it.
  EXPECT_FALSE((*sc)->ExpiredAt(base::WallTime::FromUnixNanos(INT64_MAX)));

  ServerConfigClient c;
  c.expiry = 100;
  // The expiry instant itself still counts as valid and one nanosecond later does not. Cutting the
  // current time down to whole seconds would give 100 against 100 and miss the second case.
  EXPECT_FALSE(c.ExpiredAt(base::WallTime::FromUnixNanos(100'000'000'000LL)));
  EXPECT_TRUE(c.ExpiredAt(base::WallTime::FromUnixNanos(100'000'000'001LL)));
  EXPECT_FALSE(c.ExpiredAt(base::WallTime::FromUnixNanos(99'999'999'999LL)));
}

// The list is 4 bytes per version, and both order and length must match: the same two versions
// swapped fail, a shorter list fails, and so do 5 bytes against one version. An empty negotiated
// list turns the check off.
TEST(ValidateVersionList, ComparesPositionByPosition) {
  auto tags = [](std::initializer_list<protocol::VersionNumber> vs) {
    Bytes b;
    for (auto v : vs) {
      Bytes t = ParseLE(protocol::VersionNumberToTag(v), 4);
      b.insert(b.end(), t.begin(), t.end());
    }
    return b;
  };
  using protocol::Version38;
  using protocol::Version39;
  struct Case {
    Bytes ver;
    std::vector<protocol::VersionNumber> negotiated;
    bool ok;
  } cases[] = {
      {ParseBytes("garbage"), {}, true},  // no version negotiation: anything passes
      {tags({Version39, Version38}), {Version39, Version38}, true},
      {tags({Version38, Version39}), {Version39, Version38}, false},
      {tags({Version39}), {Version39, Version38}, false},
      {Cat({tags({Version39}), Bytes{1}}), {Version39}, false},
      {tags({Version39, protocol::VersionMaker}), {Version39, protocol::VersionMaker}, true},
      {ParseBytes("Q099"), {99}, true},  // unsupported versions compare by their numbers
      {ParseBytes("Q099"), {protocol::VersionUnsupported}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateVersionList(c.ver, c.negotiated), c.ok)
        << std::string(c.ver.begin(), c.ver.end());
  }
}

}  // namespace
}  // namespace quic::handshake
