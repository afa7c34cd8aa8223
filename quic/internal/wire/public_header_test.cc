/*
 * Checks the public header against literal wire bytes in both directions. RoundTripCases supplies
 * headers with their hex, which one test writes, measures with GetLength and parses back. The
 * other header tests cover what such a round trip cannot show: error texts and kinds, what stays
 * appended after a failed write, ignored fields and bits, and how far the reader moves. The last
 * test feeds the output of ComposeVersionNegotiation to the parser.
 */
#include "quic/internal/wire/public_header.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/qerr/errors.h"
#include "quic/test_tools/hex.h"

namespace quic::wire {
namespace {

using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

// All eight bytes differ, so a swapped or shifted read shows. kCIDLE is the same ID as sent,
// lowest byte first.
constexpr protocol::ConnectionID kCID = 0x0102030405060708ULL;
const char* const kCIDLE = "0807060504030201";

// Yields 64 hex digits for the bytes a0 to bf. They ascend, so a shifted or cut nonce compares
// unequal.
std::string Nonce32() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += base::HexEncode(base::Bytes{static_cast<uint8_t>(0xa0 + i)});
  return s;
}
// Taken from the same string as the expected hex, so the field and the wire bytes cannot drift
// apart.
base::Bytes NonceBytes() { return test_tools::Hex(Nonce32()); }

// The version and sender go to the writer and the parser alike; hex is the header alone, without
// payload.
struct Case {
  const char* name;
  PublicHeader h;
  protocol::VersionNumber version;
  protocol::Perspective sender;
  std::string hex;
};

// The argument v fills only the VersionNumber field. The byte order comes from the version passed
// separately to Write, so a versioned case has to give both.
PublicHeader Header(bool vflag, protocol::PathID path, protocol::PacketNumber pn,
                    protocol::PacketNumberLen len, protocol::VersionNumber v = 0) {
  PublicHeader h;
  h.ConnectionID = kCID;
  h.VersionFlag = vflag;
  h.PathID = path;
  h.PacketNumber = pn;
  h.PacketNumberLen = len;
  h.VersionNumber = v;
  return h;
}

// Headers that write to exactly these bytes and parse back to the same fields.
std::vector<Case> RoundTripCases() {
  std::vector<Case> cs;
  // 09 is 0x01 | 0x08 for version and connection ID. The tag 51303339 follows the ID, then path ID
  // 03 and packet number 05.
  cs.push_back({"client versioned v39", Header(true, 3, 5, 1, 39), 39, PerspectiveClient,
                std::string("09") + kCIDLE + "51303339" + "0305"});
  cs.push_back({"client unversioned v39", Header(false, 3, 5, 1), 39, PerspectiveClient,
                std::string("08") + kCIDLE + "0305"});
  // 18 is 0x08 plus the length bits 0x10. Version 39 sends 0x1234 as 12 34, and version 37 in the
  // next case sends it as 34 12.
  cs.push_back({"pn len 2 big-endian v39", Header(false, 0, 0x1234, 2), 39, PerspectiveClient,
                std::string("18") + kCIDLE + "00" + "1234"});
  cs.push_back({"pn len 2 little-endian v37", Header(false, 0, 0x1234, 2), 37, PerspectiveClient,
                std::string("18") + kCIDLE + "00" + "3412"});
  // 28 is 0x08 | 0x20 for four bytes, which version 512 sends highest byte first.
  cs.push_back({"pn len 4 v512", Header(false, 1, 0xdeadbeef, 4), 512, PerspectiveClient,
                std::string("28") + kCIDLE + "01" + "deadbeef"});
  // 38 is 0x08 | 0x30 for six bytes, reversed on the wire because version 38 is little-endian.
  cs.push_back({"pn len 6 v38", Header(false, 2, 0x010203040506ULL, 6), 38, PerspectiveClient,
                std::string("38") + kCIDLE + "02" + "060504030201"});
  cs.push_back({"maker version tag", Header(true, 0, 1, 1, 0x7007000), 0x7007000, PerspectiveClient,
                std::string("09") + kCIDLE + "bc020000" + "0001"});
  {
    PublicHeader h = Header(false, 4, 9, 1);
    h.DiversificationNonce = NonceBytes();
    // 0c is 0x08 | 0x04, and the nonce stands between the connection ID and the path ID.
    cs.push_back({"server with nonce", h, 39, PerspectiveServer,
                  std::string("0c") + kCIDLE + Nonce32() + "04" + "09"});
  }
  {
    PublicHeader h = Header(false, 2, 7, 1);
    h.TruncateConnectionID = true;
    // The parser leaves a truncated ID at 0, so the expected header must hold 0 as well. What
    // remains is three bytes: flags, path ID and packet number.
    h.ConnectionID = 0;
    cs.push_back({"server truncated cid", h, 39, PerspectiveServer,
                  "00"
                  "02"
                  "07"});
  }
  return cs;
}

// MultipathFlag is compared with true and not with want, because only parsed headers have it set.
// The name tells which case failed, as these checks carry on after a failure.
void ExpectSameFields(const PublicHeader& got, const PublicHeader& want, const char* name) {
  EXPECT_EQ(got.ConnectionID, want.ConnectionID) << name;
  EXPECT_EQ(got.PathID, want.PathID) << name;
  EXPECT_EQ(got.VersionFlag, want.VersionFlag) << name;
  EXPECT_EQ(got.ResetFlag, want.ResetFlag) << name;
  EXPECT_EQ(got.TruncateConnectionID, want.TruncateConnectionID) << name;
  EXPECT_EQ(got.PacketNumberLen, want.PacketNumberLen) << name;
  EXPECT_EQ(got.PacketNumber, want.PacketNumber) << name;
  EXPECT_EQ(got.VersionNumber, want.VersionNumber) << name;
  EXPECT_EQ(got.DiversificationNonce, want.DiversificationNonce) << name;
  EXPECT_EQ(got.SupportedVersions, want.SupportedVersions) << name;
  EXPECT_TRUE(got.MultipathFlag) << name;
}

TEST(PublicHeaderTest, WrittenAndParsedExamples) {
  for (const auto& c : RoundTripCases()) {
    base::Bytes b;
    base::Error err = c.h.Write(b, c.version, c.sender);
    // ASSERT ends the test here, as the byte comparison below would mean nothing after a failed
    // write.
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(base::HexEncode(b), c.hex) << c.name;
    auto len = c.h.GetLength(c.sender);
    ASSERT_TRUE(len.ok()) << c.name;
    EXPECT_EQ(*len, b.size()) << c.name;

    base::Bytes in = test_tools::Hex(c.hex);
    in.push_back(0x99);  // payload stays unread
    base::ByteReader r(in);
    auto h = ParsePublicHeader(r, c.sender, c.version);
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().Text();
    ExpectSameFields(*h, c.h, c.name);
    // The one byte left is the added 0x99, so the parser stopped right after the packet number.
    EXPECT_EQ(r.Len(), 1u) << c.name;
  }
}

TEST(PublicHeaderTest, GetLengthOfExamples) {
  // That is 1 + 8 + 4 + 1 + 1 bytes; the next header has no tag and is four bytes shorter.
  EXPECT_EQ(*Header(true, 3, 5, 1, 39).GetLength(PerspectiveClient), 15u);
  EXPECT_EQ(*Header(false, 3, 5, 1).GetLength(PerspectiveClient), 11u);
  // Length 0 is the field's default, so this is a header whose length was never set.
  auto bad = Header(false, 3, 5, 0).GetLength(PerspectiveClient);
  EXPECT_EQ(bad.error().Text(), "PublicHeader: PacketNumberLen not set");
  PublicHeader reset = Header(false, 0, 0, 0);
  reset.ResetFlag = true;
  // The length of 0 is accepted for a reset, which counts 1 + 8 + 1 bytes.
  EXPECT_EQ(*reset.GetLength(PerspectiveServer), 10u);
  // The same flag from a client would be measurable; the server as sender makes it a version
  // negotiation packet.
  auto vn = Header(true, 0, 0, 1).GetLength(PerspectiveServer);
  EXPECT_EQ(vn.error().Text(),
            "PublicHeader: GetLength cannot be called for VersionNegotiation packets");
  PublicHeader both = Header(true, 0, 0, 1);
  both.ResetFlag = true;
  EXPECT_EQ(both.GetLength(PerspectiveClient).error().Text(),
            "PublicHeader: Reset Flag and Version Flag should not be set at the same time");
}

TEST(PublicHeaderTest, WriteErrors) {
  PublicHeader both = Header(true, 0, 1, 1, 39);
  both.ResetFlag = true;
  base::Bytes b;
  EXPECT_EQ(both.Write(b, 39, PerspectiveClient).Text(),
            "PublicHeader: Reset Flag and Version Flag should not be set at the same time");
  // The conflict is found before the first append, which also lets b be reused below.
  EXPECT_TRUE(b.empty());

  PublicHeader nonce = Header(false, 0, 1, 1);
  // Empty and 32 bytes are the only accepted sizes; 31 is one short.
  nonce.DiversificationNonce = base::Bytes(31, 1);
  EXPECT_EQ(nonce.Write(b, 39, PerspectiveServer).Text(), "invalid diversification nonce length");
  EXPECT_TRUE(b.empty());

  // A bad length fails after the bytes before the packet number were appended.
  for (protocol::PacketNumberLen len : {0, 3, 5, 8}) {
    // Each round needs a fresh buffer, because the failed write leaves its bytes behind.
    base::Bytes out;
    base::Error e = Header(false, 3, 5, len).Write(out, 39, PerspectiveClient);
    EXPECT_EQ(e.Text(), "PublicHeader: PacketNumberLen not set") << int(len);
    // Ten bytes remain: flags, ID and path ID. The flags are a plain 08, as an invalid length sets
    // no length bits.
    EXPECT_EQ(base::HexEncode(out), std::string("08") + kCIDLE + "03") << int(len);
  }
}

TEST(PublicHeaderTest, WriterSpecialHeaders) {
  // A server's version-flag header has no packet number; the path ID byte is still written.
  base::Bytes vn;
  // Packet number 9 and VersionNumber 39 are both left out, since only a client's header carries
  // its version tag.
  ASSERT_TRUE(Header(true, 5, 9, 1, 39).Write(vn, 39, PerspectiveServer).ok());
  EXPECT_EQ(base::HexEncode(vn), std::string("09") + kCIDLE + "05");
  PublicHeader reset = Header(false, 6, 9, 4);
  reset.ResetFlag = true;
  base::Bytes rb;
  ASSERT_TRUE(reset.Write(rb, 39, PerspectiveServer).ok());
  // 0a is 0x02 | 0x08. The length of 4 adds no bits, as a reset has no packet number.
  EXPECT_EQ(base::HexEncode(rb), std::string("0a") + kCIDLE + "06");
  // Six bytes carry the low 48 bits.
  base::Bytes six;
  ASSERT_TRUE(Header(false, 0, 0xffff010203040506ULL, 6).Write(six, 39, PerspectiveClient).ok());
  EXPECT_EQ(base::HexEncode(six), std::string("38") + kCIDLE + "00" + "010203040506");
}

TEST(PublicHeaderTest, VersionNegotiation) {
  base::Bytes two = test_tools::Hex(std::string("09") + kCIDLE + "51303339" + "51303337");
  base::ByteReader r(two);
  auto h = ParsePublicHeader(r, PerspectiveServer, 39);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(h->VersionFlag);
  // The versions keep the order in which their tags arrived.
  EXPECT_EQ(h->SupportedVersions, (std::vector<protocol::VersionNumber>{39, 37}));
  // Path ID and length keep their defaults, because the parser returns once the tags are read.
  EXPECT_EQ(h->PathID, 0);
  EXPECT_EQ(h->PacketNumberLen, 0);
  EXPECT_EQ(r.Len(), 0u);

  // With nothing after the ID the list is empty, which is not an error.
  base::Bytes empty = test_tools::Hex(std::string("09") + kCIDLE);
  base::ByteReader re(empty);
  auto he = ParsePublicHeader(re, PerspectiveServer, 39);
  ASSERT_TRUE(he.ok());
  EXPECT_TRUE(he->SupportedVersions.empty());

  // Ten bytes follow the ID. As 10 % 4 is 2, the packet is refused before any tag is read,
  // although the first two are whole.
  base::Bytes ten = test_tools::Hex(std::string("09") + kCIDLE + "51303339513033370102");
  base::ByteReader rt(ten);
  auto ht = ParsePublicHeader(rt, PerspectiveServer, 39);
  ASSERT_FALSE(ht.ok());
  // This error is made from a code without a text, hence kCode and not the kQuic of the other
  // header errors.
  EXPECT_EQ(ht.error().Kind(), base::ErrorKind::kCode);
  EXPECT_EQ(ht.error().Code(), qerr::InvalidVersionNegotiationPacket);

  // Malformed tags never become the special negative versions.
  base::Bytes odd = test_tools::Hex(std::string("09") + kCIDLE + "5130302f" + "5130302e");
  base::ByteReader ro(odd);
  auto hodd = ParsePublicHeader(ro, PerspectiveServer, 39);
  ASSERT_TRUE(hodd.ok());
  for (auto v : hodd->SupportedVersions) EXPECT_GE(v, 0);
}

TEST(PublicHeaderTest, NonceOnlyFromServerWithoutVersionOrReset) {
  // Flags 0x0C from a client: no nonce is read, the next byte is the path ID.
  base::Bytes in = test_tools::Hex(std::string("0c") + kCIDLE + "0405");
  base::ByteReader r(in);
  auto h = ParsePublicHeader(r, PerspectiveClient, 39);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->DiversificationNonce.empty());
  EXPECT_EQ(h->PathID, 4);
  EXPECT_EQ(h->PacketNumber, 5u);

  base::Bytes shortnonce = test_tools::Hex(std::string("0c") + kCIDLE + "a0a1a2");
  base::ByteReader rs(shortnonce);
  // Three of the 32 nonce bytes are there. ReadFull reports that as kUnexpectedEOF, whereas a cut
  // integer field gives kEOF.
  EXPECT_EQ(ParsePublicHeader(rs, PerspectiveServer, 39).error().Kind(),
            base::ErrorKind::kUnexpectedEOF);
}

TEST(PublicHeaderTest, ParseErrors) {
  // The kind tells the sources apart: kEOF from the reader, kPlain from a bare message, kQuic from
  // an error with a code. The short inputs stop inside a field: "short version" has two of four
  // tag bytes, and "short packet number" two of the four bytes that 28 announces.
  struct {
    const char* name;
    std::string hex;
    protocol::Perspective sender;
    protocol::VersionNumber version;
    std::string text;
    base::ErrorKind kind;
  } cases[] = {
      {"empty", "", PerspectiveServer, 39, "EOF", base::ErrorKind::kEOF},
      {"unknown version", std::string("08") + kCIDLE + "0001", PerspectiveServer,
       protocol::VersionUnknown,
       "PublicHeader: Received a packet without version number, that we don't know the version "
       "for",
       base::ErrorKind::kPlain},
      {"truncated cid from client", "000001", PerspectiveClient, 39,
       "InvalidPacketHeader: receiving packets with truncated ConnectionID is not supported",
       base::ErrorKind::kQuic},
      {"zero cid",
       "08000000000000000000"
       "01",
       PerspectiveServer, 39, "InvalidPacketHeader: connection ID cannot be 0",
       base::ErrorKind::kQuic},
      {"short cid", "080102", PerspectiveServer, 39, "EOF", base::ErrorKind::kEOF},
      {"short version", std::string("09") + kCIDLE + "5130", PerspectiveClient, 39, "EOF",
       base::ErrorKind::kEOF},
      {"no path id", std::string("08") + kCIDLE, PerspectiveServer, 39, "EOF",
       base::ErrorKind::kEOF},
      {"short packet number", std::string("28") + kCIDLE + "00" + "0102", PerspectiveServer, 39,
       "EOF", base::ErrorKind::kEOF},
  };
  for (const auto& c : cases) {
    base::Bytes in = test_tools::Hex(c.hex);
    base::ByteReader r(in);
    auto h = ParsePublicHeader(r, c.sender, c.version);
    // Reading the error below needs a failed result, so a case that parses ends the test here.
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().Text(), c.text) << c.name;
    EXPECT_EQ(h.error().Kind(), c.kind) << c.name;
  }
}

TEST(PublicHeaderTest, ParseDetails) {
  // A server header without 0x08 has a truncated, zero connection ID.
  base::Bytes t = test_tools::Hex("000201");
  base::ByteReader rt(t);
  auto ht = ParsePublicHeader(rt, PerspectiveServer, 39);
  ASSERT_TRUE(ht.ok());
  EXPECT_TRUE(ht->TruncateConnectionID);
  EXPECT_EQ(ht->ConnectionID, 0u);
  EXPECT_EQ(ht->PathID, 2);

  // The unknown version is fine when the packet carries one, and the carried version picks
  // the packet number's byte order.
  base::Bytes v37 = test_tools::Hex(std::string("19") + kCIDLE + "51303337" + "00" + "3412");
  base::ByteReader r37(v37);
  auto h37 = ParsePublicHeader(r37, PerspectiveClient, protocol::VersionUnknown);
  ASSERT_TRUE(h37.ok()) << h37.error().Text();
  EXPECT_EQ(h37->VersionNumber, 37);
  EXPECT_EQ(h37->PacketNumber, 0x1234u);

  // A reset header has neither path ID nor packet number, also with an unknown version.
  base::Bytes rs = test_tools::Hex(std::string("0a") + kCIDLE + "ff");
  base::ByteReader rr(rs);
  auto hr = ParsePublicHeader(rr, PerspectiveServer, protocol::VersionUnknown);
  ASSERT_TRUE(hr.ok());
  EXPECT_TRUE(hr->ResetFlag);
  EXPECT_EQ(hr->PacketNumberLen, 0);
  EXPECT_EQ(rr.Len(), 1u);

  // Bits 0x40 and 0x80 are ignored.
  base::Bytes hi = test_tools::Hex(std::string("c8") + kCIDLE + "0107");
  base::ByteReader rh(hi);
  auto hh = ParsePublicHeader(rh, PerspectiveServer, 39);
  ASSERT_TRUE(hh.ok());
  EXPECT_EQ(hh->PacketNumber, 7u);
}

}  // namespace
}  // namespace quic::wire

namespace quic::wire {
namespace {

TEST(VersionNegotiationTest, ComposedPacketParses) {
  base::Bytes b = ComposeVersionNegotiation(
      0x0102030405060708ULL, {protocol::VersionMaker, protocol::Version39, protocol::Version37});
  // Nine bytes of flags and ID come before three tags in the order given, 21 bytes in all.
  EXPECT_EQ(base::HexEncode(b),
            "09"
            "0807060504030201"
            "bc020000"
            "51303339"
            "51303337");
  base::ByteReader r(b);
  auto h = ParsePublicHeader(r, protocol::PerspectiveServer, protocol::Version39);
  ASSERT_TRUE(h.ok());
  // Each number must survive the way to its tag and back, VersionMaker included, whose tag is
  // built differently from those of 39 and 37.
  EXPECT_EQ(h->SupportedVersions,
            (std::vector<protocol::VersionNumber>{protocol::VersionMaker, 39, 37}));
}

}  // namespace
}  // namespace quic::wire
