/*
 * Tests the handshake message codec against fixed bytes, hand-built malformed input and streams
 * that deliver little or nothing. Build assembles messages without any checks, which lets tests
 * state counts and end offsets that Write would not produce. Most parse tests use a ByteReader,
 * whose position also shows how much was consumed; the stream tests use two small ByteSource
 * classes instead. Failures are compared by error kind or code, since callers see different kinds
 * for a short read, too many entries and a bad value length.
 */
#include "quic/internal/wire/handshake_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

base::Bytes Str(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

void PutLe32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A message built by hand: the header word as given, then (tag, end) pairs, then the values.
base::Bytes Build(uint32_t tag, uint32_t count_word,
                  const std::vector<std::pair<uint32_t, uint32_t>>& index,
                  const base::Bytes& values) {
  base::Bytes b;
  PutLe32(b, tag);
  PutLe32(b, count_word);
  for (auto [t, end] : index) {
    PutLe32(b, t);
    PutLe32(b, end);
  }
  b.insert(b.end(), values.begin(), values.end());
  return b;
}

TEST(TagTest, Values) {
  // The first letter lands in the lowest byte: 'S' 0x53, 'N' 0x4E, 'I' 0x49, with the unused top
  // byte zero.
  EXPECT_EQ(TagSNI, 0x00494E53u);
  EXPECT_EQ(TagREJ, 0x004A4552u);
  EXPECT_EQ(TagCHLO, 0x4F4C4843u);
  EXPECT_EQ(TagPAD, 0x00444150u);
  EXPECT_EQ(TagPDMD, 0x444D4450u);
  EXPECT_EQ(TagCertificateChain, 0xFF545243u);
  EXPECT_EQ(TagString(TagREJ), "REJ ");
  EXPECT_EQ(TagString(TagCHLO), "CHLO");
  EXPECT_EQ(TagString(TagCertificateChain), "CRT\xff");
}

// Expected bytes from a Python struct-module encoder of the same layout.
TEST(HandshakeMessageTest, WriteMatchesReferenceEncoder) {
  HandshakeMessage m;
  m.Tag = TagCHLO;
  m.Data[TagSNI] = Str("example.org");
  m.Data[TagVER] = Str("Q039");
  m.Data[TagPAD] = base::Bytes(10, 0);
  m.Data[TagPDMD] = Str("X509");
  m.Data[TagCertificateChain] = Str("c");
  base::Bytes b;
  m.Write(b);
  // Entries come out as PAD, SNI, VER, PDMD and the certificate chain, with cumulative ends 10,
  // 21, 25, 29 and 30 (0a, 15, 19, 1d, 1e in the index).
  EXPECT_EQ(base::HexEncode(b),
            "43484c4f05000000504144000a000000534e490015000000564552001900000050444d441d000000435"
            "254ff1e000000000000000000000000006578616d706c652e6f7267513033395835303963");
  base::ByteReader r(b);
  auto back = ParseHandshakeMessage(r);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Tag, m.Tag);
  EXPECT_EQ(back->Data, m.Data);
  EXPECT_EQ(r.Len(), 0u);
}

TEST(HandshakeMessageTest, EmptyMessageIsEightBytes) {
  HandshakeMessage m;
  m.Tag = TagSHLO;
  base::Bytes b;
  m.Write(b);
  EXPECT_EQ(base::HexEncode(b),
            "53484c4f"
            "0000"
            "0000");
  base::ByteReader r(b);
  auto back = ParseHandshakeMessage(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Tag, TagSHLO);
  EXPECT_TRUE(back->Data.empty());
}

TEST(HandshakeMessageTest, WriteOrderDoesNotDependOnInsertionOrder) {
  std::vector<Tag> tags = {TagPDMD, TagCertificateChain, TagPAD, TagSNI, TagVER, TagSTK, TagAEAD};
  base::Bytes first;
  // The fixed seed makes the shuffles repeat from run to run.
  std::mt19937 rng(5);
  for (int round = 0; round < 8; ++round) {
    std::shuffle(tags.begin(), tags.end(), rng);
    HandshakeMessage m;
    m.Tag = TagCHLO;
    for (Tag t : tags) m.Data[t] = Str(TagString(t));
    base::Bytes b;
    m.Write(b);
    if (round == 0) first = b;
    EXPECT_EQ(b, first);
  }
  // The index ascends by tag value: PAD first, the certificate chain last.
  base::ByteReader r(first);
  uint32_t prev = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    // Skips the 8-byte head and i index entries of 8 bytes each.
    const uint8_t* p = first.data() + 8 + 8 * i;
    // The top byte is cast before shifting because 0xFF, as in the certificate chain tag, would
    // not fit a signed int once shifted by 24.
    uint32_t t = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (i == 0) {
      EXPECT_EQ(t, TagPAD);
    } else {
      EXPECT_GT(t, prev);
    }
    prev = t;
  }
  EXPECT_EQ(prev, TagCertificateChain);
}

TEST(HandshakeMessageTest, EntryLimits) {
  struct {
    uint32_t count_word;
    // The third case is a count of 1 with a non-zero byte in the padding. The parser reads all
    // four bytes as one number, 16777217, and so reports too many entries.
    bool ok;
  } cases[] = {{128, true}, {129, false}, {1 | 1u << 24, false}, {0xFFFFFFFF, false}};
  for (auto c : cases) {
    uint32_t n = c.count_word & 0xFFFF;
    std::vector<std::pair<uint32_t, uint32_t>> index;
    // Tags and ends both run 1, 2, 3 and so on, giving distinct tags with one-byte values. The cap
    // of 200 keeps the 0xFFFFFFFF case, whose low half is 65535, from building a huge index.
    for (uint32_t i = 0; i < n && i < 200; ++i) index.push_back({i + 1, i + 1});
    base::Bytes values(index.size(), 'x');
    base::Bytes b = Build(TagCHLO, c.count_word, index, values);
    base::ByteReader r(b);
    auto m = ParseHandshakeMessage(r);
    EXPECT_EQ(m.ok(), c.ok) << std::hex << c.count_word;
    if (c.ok) {
      EXPECT_EQ(m->Data.size(), 128u);
    } else {
      EXPECT_EQ(m.error().Kind(), base::ErrorKind::kCode);
      EXPECT_EQ(m.error().Code(), qerr::CryptoTooManyEntries);
      EXPECT_EQ(m.error().Text(), "CryptoTooManyEntries");
      EXPECT_EQ(r.Pos(), 8u);  // stops before the index
    }
  }
}

TEST(HandshakeMessageTest, ValueLengthLimits) {
  struct {
    std::vector<std::pair<uint32_t, uint32_t>> index;
    size_t value_bytes;
    // The limit applies to each value and not to the end offset: 10 followed by 4010 passes
    // because the second value is exactly 4000 bytes. The last case supplies no value bytes and
    // must still report the length error, which shows that the check comes before the read.
    bool ok;
  } cases[] = {
      {{{TagSNI, 4000}}, 4000, true},
      {{{TagSNI, 4001}}, 4001, false},
      {{{TagSNI, 10}, {TagVER, 4010}}, 4010, true},
      {{{TagSNI, 10}, {TagVER, 5}}, 10, false},  // offsets going backwards
      {{{TagSNI, 0xFFFFFFFF}}, 0, false},
  };
  for (const auto& c : cases) {
    base::Bytes b = Build(TagCHLO, static_cast<uint32_t>(c.index.size()), c.index,
                          base::Bytes(c.value_bytes, 'v'));
    base::ByteReader r(b);
    auto m = ParseHandshakeMessage(r);
    EXPECT_EQ(m.ok(), c.ok) << c.value_bytes;
    if (!c.ok) {
      EXPECT_TRUE(qerr::IsQuicError(m.error()));
      EXPECT_EQ(m.error().Code(), qerr::CryptoInvalidValueLength);
      EXPECT_EQ(m.error().Text(), "CryptoInvalidValueLength: value too long");
    }
  }
}

TEST(HandshakeMessageTest, DuplicateTagKeepsTheSecondValue) {
  // Ends 1 and 3 split "abc" into "a" and "bc".
  base::Bytes b = Build(TagCHLO, 2, {{TagSNI, 1}, {TagSNI, 3}}, Str("abc"));
  base::ByteReader r(b);
  auto m = ParseHandshakeMessage(r);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Data.size(), 1u);
  EXPECT_EQ(m->Data[TagSNI], Str("bc"));
}

TEST(HandshakeMessageTest, ReadsExactlyOneMessage) {
  HandshakeMessage a, b;
  a.Tag = TagREJ;
  a.Data[TagSTK] = Str("token");
  b.Tag = TagSHLO;
  b.Data[TagSNO] = Str("nonce");
  base::Bytes buf;
  a.Write(buf);
  b.Write(buf);
  // A stray byte after the second message shows that neither parse reads ahead.
  buf.push_back(0xEE);
  base::ByteReader r(buf);
  auto m1 = ParseHandshakeMessage(r);
  auto m2 = ParseHandshakeMessage(r);
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(m1->Tag, TagREJ);
  EXPECT_EQ(m2->Data[TagSNO], Str("nonce"));
  EXPECT_EQ(r.Len(), 1u);
}

TEST(HandshakeMessageTest, ShortInputGivesTheReadError) {
  HandshakeMessage m;
  m.Tag = TagCHLO;
  m.Data[TagSNI] = Str("host");
  base::Bytes full;
  m.Write(full);
  // The message is 20 bytes: head 0-7, index 8-15, value 16-19. The parser issues one read for
  // each part, so cuts at 0, 8 and 16 leave a read with no bytes at all.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    base::Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    base::ByteReader r(part);
    auto back = ParseHandshakeMessage(r);
    ASSERT_FALSE(back.ok()) << cut;
    // Nothing at the start of a read: EOF; part of it: unexpected EOF.
    bool eof = cut == 0 || cut == 8 || cut == 16;
    EXPECT_EQ(back.error().Kind(), eof ? base::ErrorKind::kEOF : base::ErrorKind::kUnexpectedEOF)
        << cut;
  }
}

// Delivers its bytes a few at a time, like a stream.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(base::Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(uint8_t* dst, size_t n) override {
    if (pos_ >= data_.size()) return base::Error::EOF_();
    // Bounded by the caller's buffer, the chunk size and the bytes left, so an 8-byte head arrives
    // as 3 + 3 + 2 with a chunk of 3.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<long>(pos_), k, dst);
    pos_ += k;
    return k;
  }
  // Public so that a test can see how much was consumed.
  size_t pos_ = 0;

 private:
  base::Bytes data_;
  size_t chunk_;
};

// Reports success with zero bytes on every call, which ByteSource forbids, to exercise the
// reader's idle limit.
class StalledSource : public ByteSource {
 public:
  base::Result<size_t> Read(uint8_t*, size_t) override {
    ++calls;
    return size_t{0};
  }
  int calls = 0;
};

TEST(HandshakeMessageTest, StreamSource) {
  HandshakeMessage m;
  m.Tag = TagCHLO;
  m.Data[TagSNI] = Str("example.org");
  m.Data[TagPAD] = base::Bytes(300, 0x2d);
  base::Bytes b;
  m.Write(b);
  size_t len = b.size();
  b.push_back(0x42);
  ChunkedSource src(b, 3);
  auto back = ParseHandshakeMessage(src);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Data, m.Data);
  EXPECT_EQ(src.pos_, len);  // the byte after the message stays unread

  // The head and two index entries take 24 bytes, so 20 bytes end 12 bytes into the index read.
  ChunkedSource cut(base::Bytes(b.begin(), b.begin() + 20), 7);
  EXPECT_EQ(ParseHandshakeMessage(cut).error().Kind(), base::ErrorKind::kUnexpectedEOF);

  StalledSource stalled;
  EXPECT_FALSE(ParseHandshakeMessage(stalled).ok());
  EXPECT_LE(stalled.calls, 100);
}

TEST(HandshakeMessageTest, StringForm) {
  HandshakeMessage m;
  m.Tag = TagREJ;
  // PAD is the smallest tag here and comes first in the map, yet must be printed last and by
  // length only.
  m.Data[TagPAD] = base::Bytes(5, 0);
  // Covers a quote, a backslash, control bytes with and without a short escape, DEL and a byte
  // above 0x7f.
  m.Data[TagSTK] = base::Bytes{'a', '"', '\\', 0, 1, '\n', 0x7f, 0xff, 'z'};
  m.Data[TagSNI] = Str("host");
  // The quoted value matches Go's %#v of the same bytes as a string.
  EXPECT_EQ(m.String(),
            "REJ :\n"
            "\tSNI : \"host\"\n"
            "\tSTK : \"a\\\"\\\\\\x00\\x01\\n\\x7f\\xffz\"\n"
            "\tPAD : (5 bytes)\n");
}

}  // namespace
}  // namespace quic::handshake
