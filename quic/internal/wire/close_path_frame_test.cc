/*
 * Checks the path-closing frame against fixed bytes, damaged ranges, cut-off input and random
 * lists. The parser returns a frame and an error side by side, so the tests look at both, and at
 * the reader's position where a caller would go on to the next frame.
 */
#include "quic/internal/wire/close_path_frame.h"
#include "quic/test_tools/hex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quic::wire {
namespace {

ClosePathFrame MakeClosePath(protocol::PathID path, protocol::PacketNumber largest,
                    protocol::PacketNumber lowest, std::vector<AckRange> ranges) {
  ClosePathFrame f;
  f.PathID = path;
  f.LargestAcked = largest;
  f.LowestAcked = lowest;
  f.AckRanges = std::move(ranges);
  return f;
}

TEST(ClosePathFrameTest, ByteExamples) {
  struct Case {
    const char* name;
    // In 110310010c030203 the path is 3, flags 10 announce ranges, the count is 1 and the largest
    // 12. A first block of 3 gives 10 to 12, then a gap of 2 and a length of 3 give 5 to 7.
    ClosePathFrame f;
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {
      {"ranges", MakeClosePath(3, 12, 5, {{10, 12}, {5, 7}}), 39, "110310010c030203"},
      {"no ranges", MakeClosePath(3, 12, 1, {}), 39, "1103000c0c"},
      {"long gap", MakeClosePath(1, 1000, 1, {{1000, 1000}, {1, 1}}), 39,
       "110114"
       "04"
       "03e8"
       "01"
       "ff00ff00ff00e901"},
      {"long gap little-endian", MakeClosePath(1, 1000, 1, {{1000, 1000}, {1, 1}}), 37,
       "110114"
       "04"
       "e803"
       "01"
       "ff00ff00ff00e901"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes b;
    ASSERT_FALSE(c.f.Write(b, c.v));
    EXPECT_EQ(base::HexEncode(b), c.hex);
    EXPECT_EQ(*c.f.MinLength(c.v), b.size());
    base::ByteReader r(b);
    auto p = ParseClosePathFrame(r, c.v);
    ASSERT_FALSE(p.error) << p.error.Text();
    ASSERT_TRUE(p.frame);
    EXPECT_EQ(p.frame->PathID, c.f.PathID);
    EXPECT_EQ(p.frame->LargestAcked, c.f.LargestAcked);
    EXPECT_EQ(p.frame->LowestAcked, c.f.LowestAcked);
    EXPECT_EQ(p.frame->AckRanges, c.f.AckRanges);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(ClosePathFrameTest, RangesErrorConsumesTheWholeFrame) {
  // Each input is one CLOSE_PATH frame followed by a PING (07 00 01 00 07); after the ranges
  // error the reader must stand exactly at the PING.
  struct Case {
    const char* name;
    const char* frame_hex;
    // False where a block count of 0 makes the parser skip the largest number instead of reading
    // it.
    bool largest_set;
  } cases[] = {
      // What a peer's writer makes of a one-range list: flags 0x10, count 0.
      {"block count 0",
       "11031000"
       "85"
       "01",
       false},
      {"block count 0, wide fields",
       "1103"
       "1f"
       "00"
       "000000000085"
       "000000000001",
       false},
      {"first block 0",
       "11031001"
       "05"
       "00"
       "0102",
       true},
      {"first block above largest",
       "11031002"
       "05"
       "06"
       "0102"
       "0103",
       true},
      {"only block has length 0",
       "11031001"
       "0a"
       "03"
       "0200",
       true},
      {"gap wraps",
       "11031001"
       "05"
       "02"
       "ff01",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags 1f select six-byte fields for both numbers, so that case has twelve bytes to skip
    // after the count instead of two.
    base::Bytes frame = test_tools::Hex(c.frame_hex);
    base::Bytes in = frame;
    base::Bytes ping = test_tools::Hex("0700010007");
    in.insert(in.end(), ping.begin(), ping.end());
    base::ByteReader r(in);
    auto p = ParseClosePathFrame(r, 39);
    ASSERT_TRUE(p.error);
    EXPECT_TRUE(IsClosePathRangesError(p.error));
    EXPECT_EQ(p.error.Text(), "AckFrame: ACK frame contains invalid ACK ranges");
    ASSERT_TRUE(p.frame);
    EXPECT_EQ(p.frame->PathID, 3u);
    if (c.largest_set) {
      EXPECT_NE(p.frame->LargestAcked, 0u);
    } else {
      EXPECT_EQ(p.frame->LargestAcked, 0u);
    }
    // If the parser stopped where it found the error, the leftover bytes would be read as the type
    // of another frame.
    EXPECT_EQ(r.Pos(), frame.size());
  }
}

// The last two inputs would end in a range error if complete. When cut short they must still
// report end of data, because the rest of the frame could not be skipped. In the last one the
// first block 6 already exceeds the largest 5, yet four more bytes have to be there.
TEST(ClosePathFrameTest, TruncatedInputGivesNoFrame) {
  const char* inputs[] = {"110310010c030203", "1103000c0c",
                          "11031000"
                          "85"
                          "01",
                          "11031002"
                          "05"
                          "06"
                          "0102"
                          "0103"};
  for (const char* h : inputs) {
    base::Bytes full = test_tools::Hex(h);
    // Starts at 0, so empty input is covered, and stops before the full length.
    for (size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(std::string(h) + " cut at " + std::to_string(n));
      base::ByteReader r(full.data(), n);
      auto p = ParseClosePathFrame(r, 39);
      ASSERT_TRUE(p.error);
      EXPECT_TRUE(p.error.Is(base::ErrorKind::kEOF)) << p.error.Text();
      EXPECT_FALSE(p.frame);
    }
  }
}

TEST(ClosePathFrameTest, WriterChecks) {
  ClosePathFrame a = MakeClosePath(1, 13, 5, {{10, 12}, {5, 7}});
  base::Bytes b;
  EXPECT_EQ(a.Write(b, 39).Text(),
            "internal inconsistency: LargestAcked does not match ACK ranges");
  ClosePathFrame one = MakeClosePath(1, 12, 10, {{10, 12}});
  // The failed write has already appended its header bytes.
  b.clear();
  ASSERT_FALSE(one.Write(b, 39));
  EXPECT_EQ(base::HexEncode(b), "1101000c03");  // no range section for a single range
  EXPECT_TRUE(one.AcksPacket(11));
  // The range lives on in the bounds: largest 12 with a first block of 3 reaches down to 10, so 9
  // is outside.
  EXPECT_FALSE(one.AcksPacket(9));
}

// Expects each list back whole. There are at most 41 ranges and so 40 gaps, and a gap of up to 600
// takes at most 3 blocks, which makes 120 and stays under the limit of 254.
TEST(ClosePathFrameTest, RandomRoundTrips) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<AckRange> ranges;
    protocol::PacketNumber top = 1 + rng() % 1000000 + 100000;
    size_t n = 2 + rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      protocol::PacketNumber len = 1 + rng() % 50, gap = 1 + rng() % 600;
      // Keeps the unsigned subtractions below from wrapping.
      if (top < len + gap + 1) break;
      ranges.push_back({top - len + 1, top});
      top = ranges.back().First - gap - 1;
    }
    if (ranges.size() < 2) continue;
    // The bounds are taken from the list's own ends, as the writer insists that they match.
    ClosePathFrame f = MakeClosePath(static_cast<protocol::PathID>(rng()), ranges.front().Last,
                            ranges.back().First, ranges);
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, 39));
    ASSERT_EQ(*f.MinLength(39), b.size());
    base::ByteReader r(b);
    auto p = ParseClosePathFrame(r, 39);
    ASSERT_FALSE(p.error) << p.error.Text();
    EXPECT_EQ(p.frame->AckRanges, ranges);
    EXPECT_EQ(p.frame->LowestAcked, f.LowestAcked);
  }
}

}  // namespace
}  // namespace quic::wire
