/*
 * Exercises the STREAM codec with fixed byte strings, refused and truncated input, and random
 * frames. MinLength covers the header alone, so the size checks add DataLen to it. An error object
 * tests true when something went wrong, hence ASSERT_FALSE around a Write that should succeed.
 */
#include "quic/internal/wire/stream_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quic/qerr/errors.h"
#include "quic/test_tools/frame_wire_check.h"
#include "quic/test_tools/hex.h"

namespace quic::wire {
namespace {

StreamFrame MakeStreamFrame(protocol::StreamID id, protocol::ByteCount off, bool fin, bool dlen,
                 const std::string& data) {
  StreamFrame f;
  f.StreamID = id;
  f.Offset = off;
  f.FinBit = fin;
  f.DataLenPresent = dlen;
  f.Data.assign(data.begin(), data.end());
  return f;
}

TEST(StreamFrameTest, ByteExamplesWriteAndParse) {
  struct Case {
    const char* name;
    protocol::VersionNumber v;
    StreamFrame f;
    const char* hex;
    // Header bytes without the data: type 1, stream ID 1, offset 2 and length 2 give 6 in the
    // second case.
    protocol::ByteCount min_len;
  } cases[] = {
      {"no length", 39, MakeStreamFrame(5, 0, false, false, "abc"), "8005616263", 2},
      {"fin, length, offset 1", 39, MakeStreamFrame(5, 1, true, true, "abc"), "e40500010003616263", 6},
      {"little-endian", 37, MakeStreamFrame(5, 1, true, true, "abc"), "e40501000300616263", 6},
      {"offset 2^24", 39, MakeStreamFrame(5, 0x1000000, false, false, "a"), "8c050100000061", 6},
      {"offset 2^56", 39, MakeStreamFrame(5, 1ULL << 56, false, false, "a"), "9c05010000000000000061", 10},
      {"offset 2^40", 39, MakeStreamFrame(5, 1ULL << 40, false, false, "a"),
       "94050100000000"
       "0061",
       8},
      {"stream 256", 39, MakeStreamFrame(256, 0, false, false, "a"), "81010061", 3},
      {"stream 2^24", 39, MakeStreamFrame(0x1000000, 0, false, false, "a"), "830100000061", 5},
      {"stream 2^16", 39, MakeStreamFrame(0x10000, 0, false, false, "a"), "8201000061", 4},
      {"fin only", 39, MakeStreamFrame(5, 0, true, false, ""), "c005", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    using test_tools::Prefix;
    // Guards the table itself: the hand-written header length and the data must add up to the
    // expected bytes, as in 2 + 3 = 5 for the first case.
    EXPECT_EQ(c.min_len + c.f.DataLen(), test_tools::Hex(c.hex).size());
    // Without a length field a shorter input can still be a valid frame: 80056162 parses as "ab".
    // Cut inputs are therefore left unchecked for those cases.
    auto p = test_tools::CheckFrameWire(
        c.f, {c.v, c.hex, c.min_len, c.f.DataLenPresent ? Prefix::kEndOfData : Prefix::kUnchecked},
        ParseStreamFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StreamID, c.f.StreamID);
    EXPECT_EQ(p->Offset, c.f.Offset);
    EXPECT_EQ(p->FinBit, c.f.FinBit);
    EXPECT_EQ(p->DataLenPresent, c.f.DataLenPresent);
    EXPECT_EQ(p->Data, c.f.Data);
    EXPECT_FALSE(p->fromPool);
  }
}

TEST(StreamFrameTest, EmptyFrameWithoutFinIsNotWritten) {
  StreamFrame f = MakeStreamFrame(5, 0, false, true, "");
  base::Bytes b;
  EXPECT_EQ(f.Write(b, 39).Text(), "StreamFrame: attempting to write empty frame without FIN");
  EXPECT_TRUE(b.empty());
}

TEST(StreamFrameTest, DataTooLongForTheLengthFieldIsNotWritten) {
  // 0x10000 bytes is one more than 16 bits can count. Without the length field the same data is
  // written, as this limit belongs to the field and not to the frame.
  StreamFrame f = MakeStreamFrame(5, 0, false, true, std::string(0x10000, 'x'));
  base::Bytes b;
  EXPECT_TRUE(f.Write(b, 39));
  f.DataLenPresent = false;
  EXPECT_FALSE(f.Write(b, 39));
}

TEST(StreamFrameTest, ParserErrors) {
  std::string d1350(1350 * 2, '0');
  // The two lengths straddle the parser's limit: hex 0546 is 1350 and passes, 0547 is 1351 and
  // fails. At offset 2^64 - 1 one byte of data wraps the sum to 0 and fails, while no data with
  // FIN passes.
  struct Case {
    const char* name;
    std::string hex;
    uint32_t code;       // QuicError or bare code; 0: accepted
    const char* detail;  // for QuicErrors
  } cases[] = {
      {"length 1351",
       "a005"
       "0547" +
           std::string(1351 * 2, '0'),
       qerr::InvalidStreamData, "data len 1351 too large"},
      {"length 1350",
       "a005"
       "0546" +
           d1350,
       0, nullptr},
      {"no data, no FIN", "8005", qerr::EmptyStreamFrameNoFin, nullptr},
      {"offset overflow",
       "9c05"
       "ffffffffffffffff"
       "61",
       qerr::InvalidStreamData, "data overflows maximum offset"},
      {"offset at the top, no data, FIN",
       "dc05"
       "ffffffffffffffff",
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes in = test_tools::Hex(c.hex);
    base::ByteReader r(in);
    auto p = ParseStreamFrame(r, 39);
    if (c.code == 0) {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Code(), c.code);
    if (c.detail) {
      EXPECT_EQ(p.error().Kind(), base::ErrorKind::kQuic);
      EXPECT_EQ(p.error().Detail(), c.detail);
    } else {
      EXPECT_EQ(p.error().Kind(), base::ErrorKind::kCode);
    }
  }
}

TEST(StreamFrameTest, TruncatedInput) {
  // Type fc sets FIN and the length flag and announces an 8-byte offset and a 1-byte stream ID, so
  // there are 12 header bytes to cut in before the data.
  base::Bytes full = test_tools::Hex(
      "fc"
      "05"
      "0102030405060708"
      "0003"
      "616263");
  test_tools::CheckEveryPrefixFails(full, 39, ParseStreamFrame);
  // Cut inside the data: the explicit length promises more than is there.
  base::ByteReader r(full.data(), full.size() - 1);
  auto p = ParseStreamFrame(r, 39);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::ErrorKind::kUnexpectedEOF));
}

TEST(StreamFrameTest, RandomRoundTrips) {
  // The fixed seed makes each run draw the same frames.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    StreamFrame f;
    f.StreamID = static_cast<protocol::StreamID>(rng() >> (rng() % 33));
    // Shifts of 0 to 63 spread the offsets over the encoded widths; a shift of 64 would be
    // undefined.
    f.Offset = rng() >> (rng() % 65 == 64 ? 63 : rng() % 64);
    f.FinBit = rng() % 2;
    f.DataLenPresent = rng() % 2;
    // Without FIN the data gets at least one byte, since Write refuses an empty frame.
    f.Data.resize(rng() % 50 + (f.FinBit ? 0 : 1));
    for (auto& x : f.Data) x = static_cast<uint8_t>(rng());
    // The parser refuses data that runs past the largest offset, so such a draw starts at 0
    // instead.
    if (f.Offset + f.Data.size() < f.Offset) f.Offset = 0;
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, 39));
    ASSERT_EQ(*f.MinLength(39) + f.DataLen(), b.size());
    base::ByteReader r(b);
    auto p = ParseStreamFrame(r, 39);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->StreamID, f.StreamID);
    EXPECT_EQ(p->Offset, f.Offset);
    EXPECT_EQ(p->FinBit, f.FinBit);
    EXPECT_EQ(p->Data, f.Data);
  }
}

}  // namespace
}  // namespace quic::wire
