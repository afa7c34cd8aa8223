/*
 * Pins the byte layout of a public reset and checks that the parser reads it back.
 * WritePublicReset produces the whole packet, header included, while ParsePublicReset expects a
 * reader that already stands past the nine header bytes. So the tests skip those bytes, let
 * ParsePublicHeader consume them, or build a bare body from a HandshakeMessage.
 */
#include "quic/internal/wire/public_reset.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/handshake_message.h"
#include "quic/internal/wire/public_header.h"

namespace quic::wire {
namespace {

base::Bytes Le64(uint64_t v) {
  base::Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

TEST(PublicResetTest, WriteExactBytesAndParseBack) {
  // Flag byte 0a and the connection ID, low byte first, make the 9-byte header. The body is the
  // tag, entry count 2, two zero bytes, an index of tags with end offsets 8 and 16, then the two
  // 8-byte values: nonce 0 and packet number 0x10.
  base::Bytes b = WritePublicReset(0x1122334455667788ULL, 0x10, 0);
  ASSERT_EQ(b.size(), kPublicResetLength);
  EXPECT_EQ(base::HexEncode(b),
            "0a8877665544332211"
            "50525354"
            "0200"
            "0000"
            "524e4f4e08000000"
            "5253455110000000"
            "0000000000000000"
            "1000000000000000");
  base::ByteReader r(b);
  r.Skip(9);
  auto pr = ParsePublicReset(r);
  ASSERT_TRUE(pr.ok()) << pr.error().Text();
  EXPECT_EQ(pr->RejectedPacketNumber, 0x10u);
  EXPECT_EQ(pr->Nonce, 0u);
  EXPECT_EQ(r.Len(), 0u);
}

TEST(PublicResetTest, HeaderParsesAsResetWithoutPathID) {
  base::Bytes b = WritePublicReset(0xdeadbeef, 7, 0x0102030405060708ULL);
  base::ByteReader r(b);
  auto h = ParsePublicHeader(r, protocol::PerspectiveServer, protocol::Version39);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(h->ResetFlag);
  EXPECT_EQ(h->ConnectionID, 0xdeadbeefu);
  EXPECT_EQ(r.Pos(), 9u);
  auto pr = ParsePublicReset(r);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(pr->RejectedPacketNumber, 7u);
  EXPECT_EQ(pr->Nonce, 0x0102030405060708ULL);
}

TEST(PublicResetTest, BodyErrorsInOrder) {
  using handshake::HandshakeMessage;
  auto body = [](handshake::Tag tag, std::map<handshake::Tag, base::Bytes> data) {
    HandshakeMessage m;
    m.Tag = tag;
    m.Data = std::move(data);
    base::Bytes b;
    m.Write(b);
    return b;
  };
  // Each body but the last has a single defect, so the text shows which check refused it. RSEQ
  // with 4 bytes and RNON with 9 fall on either side of the required 8.
  struct {
    base::Bytes bytes;
    const char* err;
  } cases[] = {
      {body(handshake::TagSHLO, {{handshake::TagRSEQ, Le64(1)}, {handshake::TagRNON, Le64(2)}}),
       "wrong public reset tag"},
      {body(handshake::TagPRST, {{handshake::TagRNON, Le64(2)}}), "RSEQ missing"},
      {body(handshake::TagPRST,
            {{handshake::TagRSEQ, base::Bytes(4, 1)}, {handshake::TagRNON, Le64(2)}}),
       "invalid RSEQ tag"},
      {body(handshake::TagPRST, {{handshake::TagRSEQ, Le64(1)}}), "RNON missing"},
      {body(handshake::TagPRST,
            {{handshake::TagRSEQ, Le64(1)}, {handshake::TagRNON, base::Bytes(9, 1)}}),
       "invalid RNON tag"},
      // The tag is judged before the entries.
      {body(handshake::TagCHLO, {}), "wrong public reset tag"},
  };
  for (const auto& c : cases) {
    base::ByteReader r(c.bytes);
    auto pr = ParsePublicReset(r);
    ASSERT_FALSE(pr.ok()) << c.err;
    EXPECT_EQ(pr.error().Text(), c.err);
    EXPECT_EQ(pr.error().Kind(), base::ErrorKind::kPlain);
  }
}

TEST(PublicResetTest, MessageErrorsComeBackUnchanged) {
  base::Bytes b = WritePublicReset(1, 2, 3);
  // Eleven body bytes: the message header takes 8, so the first index entry breaks off after 3 of
  // its 8 bytes. Input that has begun gives kUnexpectedEOF, while the empty reader below gives
  // plain EOF.
  base::Bytes cut(b.begin() + 9, b.begin() + 20);
  base::ByteReader r(cut);
  EXPECT_EQ(ParsePublicReset(r).error().Kind(), base::ErrorKind::kUnexpectedEOF);
  base::ByteReader empty;
  EXPECT_TRUE(ParsePublicReset(empty).error().IsEOF());
}

}  // namespace
}  // namespace quic::wire
