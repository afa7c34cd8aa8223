/*
 * Checks the ACK frame codec in both directions: byte-exact examples, the receive delay, malformed
 * and cut-off input, the writer's consistency checks and random range lists. Frames are built by
 * MakeAck and written against a ManualClock, because Write derives the delay from a clock and
 * fails without one. An empty range list means one unbroken run from LowestAcked to LargestAcked,
 * so a single range comes back from the parser as an empty list. Version 39 writes multi-byte
 * numbers big-endian, version 37 little-endian.
 */
#include "quic/internal/wire/ack_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/clock.h"
#include "quic/test_tools/frame_wire_check.h"
#include "quic/test_tools/hex.h"

namespace quic::wire {
namespace {

using protocol::PacketNumber;

// Ranges run from highest to lowest and include both ends. Nothing is validated here, so a test
// can build a frame whose bounds contradict its list.
AckFrame MakeAck(protocol::PathID path, PacketNumber largest, PacketNumber lowest,
                 std::vector<AckRange> ranges) {
  AckFrame f;
  f.PathID = path;
  f.LargestAcked = largest;
  f.LowestAcked = lowest;
  f.AckRanges = std::move(ranges);
  return f;
}

// Writes with a zero delay unless the frame's receive time says otherwise.
base::Bytes WriteNoDelay(AckFrame& f, protocol::VersionNumber v, base::Error* err = nullptr) {
  base::ManualClock clock;
  // Receipt and writing fall on the same instant, so the elapsed time is zero and the delay bytes
  // are 0000.
  f.PacketReceivedTime = clock.Now();
  f.clock = &clock;
  base::Bytes b;
  base::Error e = f.Write(b, v);
  // The clock dies with this call while callers go on using the frame, so the pointer must not
  // stay behind.
  f.clock = nullptr;
  if (err) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Text();
  }
  return b;
}

// The hex text is one whole frame. In 6403e800000401ff00ff00ff00e90100 the largest is 03e8 (1000),
// the delay 0000, the block count 4 and the first block 1. Packets 2 to 999 are missing, 998 in
// all, and a gap byte holds at most 255. Three blocks of gap ff and length 0 therefore carry 765,
// and the last block has gap e9 (233) and length 1. The final 00 is the timestamp count.
struct Vector {
  const char* name;
  protocol::VersionNumber version;
  AckFrame frame;
  const char* hex;
};

TEST(AckFrameTest, ByteExamplesWriteAndParse) {
  const Vector vectors[] = {
      {"two ranges", 39, MakeAck(0, 12, 5, {{10, 12}, {5, 7}}),
       "600c0000010302030"
       "0"},
      {"with path", 39, MakeAck(2, 12, 5, {{10, 12}, {5, 7}}),
       "70020c000001030203"
       "00"},
      {"long gap", 39, MakeAck(0, 1000, 1, {{1000, 1000}, {1, 1}}),
       "6403e800000401ff00ff00ff00e90100"},
      {"no ranges", 39, MakeAck(0, 300, 1, {}), "45012c0000012c00"},
      {"no ranges little-endian", 37, MakeAck(0, 300, 1, {}), "452c0100002c0100"},
      {"two ranges little-endian", 37, MakeAck(0, 1000, 1, {{1000, 1000}, {1, 1}}),
       "64e803000004"
       "01ff00ff00ff00e90100"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    // A copy is used because the clock and receive time have to be set, while the table entry
    // stays as the expected value.
    AckFrame f = v.frame;
    base::ManualClock clock;
    f.PacketReceivedTime = clock.Now();
    f.clock = &clock;
    auto p = test_tools::CheckFrameWire(f, {v.version, v.hex}, ParseAckFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PathID, v.frame.PathID);
    EXPECT_EQ(p->LargestAcked, v.frame.LargestAcked);
    EXPECT_EQ(p->LowestAcked, v.frame.LowestAcked);
    EXPECT_EQ(p->AckRanges, v.frame.AckRanges);
    EXPECT_EQ(p->DelayTime, base::Duration());
  }
}

// The wire delay is a lossy 16-bit code in microseconds, so each case lists the code and the value
// it decodes to. Rounding goes down: 1999 ns is sent as 1 microsecond, and 0x3FFBFFFFFFF
// microseconds as fffe, which reads back as 0x3FF80000000. Values past the top code become ffff
// and negative ones 0000.
TEST(AckFrameTest, DelayComesFromTheClock) {
  struct Case {
    const char* name;
    base::Duration since_receive;  // now - PacketReceivedTime; Max stands for the zero time
    const char* delay_hex;
    base::Duration parsed;
  } cases[] = {
      {"25 ms", base::Duration::Microseconds(25000), "2435", base::Duration::Microseconds(25000)},
      {"sub-microsecond truncates", base::Duration::Nanoseconds(1999), "0001",
       base::Duration::Microseconds(1)},
      {"largest code", base::Duration::Microseconds(0x3FFBFFFFFFFLL), "fffe",
       base::Duration::Microseconds(0x3FF80000000LL)},
      {"above it clamps", base::Duration::Microseconds(0x3FFC0000000LL), "ffff",
       base::Duration::Microseconds(0x3FFC0000000LL)},
      {"receive time after now", base::Duration::Milliseconds(-3), "0000", base::Duration()},
      {"no receive time", base::Duration::Max(), "ffff",
       base::Duration::Microseconds(0x3FFC0000000LL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    clock.Advance(base::Duration::Seconds(10));
    AckFrame f = MakeAck(0, 300, 1, {});
    // Skipping the assignment leaves the receive time at its default, which the writer reports as
    // the largest delay, ffff.
    if (c.since_receive != base::Duration::Max()) {
      f.PacketReceivedTime = clock.Now() - c.since_receive;
    }
    f.clock = &clock;
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, 39));
    EXPECT_EQ(base::HexEncode(b), std::string("45012c") + c.delay_hex + "012c00");
    if (c.since_receive != base::Duration::Max()) {
      // Write stores the exact elapsed time in the frame, even -3 ms; only the bytes are rounded
      // and clamped.
      EXPECT_EQ(f.DelayTime, c.since_receive);
    }
    base::ByteReader r(b);
    auto p = ParseAckFrame(r, 39);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->DelayTime, c.parsed);
  }
  // The delay is never taken from a clock nobody chose.
  AckFrame f = MakeAck(0, 300, 1, {});
  base::Bytes b;
  EXPECT_EQ(f.Write(b, 39).Text(), kNoClockText);
  // The missing clock is noticed before the first byte is appended, so the buffer is untouched.
  EXPECT_TRUE(b.empty());
}

// Each input isolates one rule of the block section. In 60050000 01 02 ff01 00 the largest is 5
// and the first block 2, giving 4 to 5; a gap of 255 below 4 would wrap under zero. In 600a0000 01
// 03 0003 00 the gap is 0, so 5 to 7 would touch 8 to 10. A block of length 0 only extends the
// gap, so a section holding nothing else is refused.
TEST(AckFrameTest, ParserErrors) {
  struct Case {
    const char* name;
    const char* hex;
    const char* text;  // null: accepted
  } cases[] = {
      {"block count 0",
       "60050000"
       "00"
       "05"
       "00",
       kInvalidAckRangesText},
      {"first block 0",
       "40050000"
       "00"
       "00",
       kInvalidFirstAckRangeText},
      {"first block above largest",
       "40050000"
       "06"
       "00",
       kInvalidAckRangesText},
      {"largest 0 first block 0",
       "40000000"
       "00"
       "00",
       nullptr},
      {"only block has length 0",
       "600a0000"
       "01"
       "03"
       "0200"
       "00",
       kInvalidAckRangesText},
      {"gap wraps below zero",
       "60050000"
       "01"
       "02"
       "ff01"
       "00",
       kInvalidAckRangesText},
      {"block length wraps",
       "60050000"
       "01"
       "02"
       "01ff"
       "00",
       kInvalidAckRangesText},
      {"continued gap wraps",
       "60050000"
       "02"
       "02"
       "0200"
       "ff05"
       "00",
       kInvalidAckRangesText},
      {"ranges touch",
       "600a0000"
       "01"
       "03"
       "0003"
       "00",
       kInvalidAckRangesText},
      {"two timestamps skipped",
       "40050000"
       "05"
       "02"
       "0100000000"
       "010000",
       nullptr},
      {"one timestamp",
       "40050000"
       "05"
       "01"
       "0100000000",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes in = test_tools::Hex(c.hex);
    base::ByteReader r(in);
    auto p = ParseAckFrame(r, 39);
    if (c.text) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.text);
    } else {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      // Accepted frames must be consumed to the end. The first timestamp takes five bytes and the
      // second three, so a wrong skip would leave bytes over or run out.
      EXPECT_EQ(r.Len(), 0u);
    }
  }
  base::Bytes zero = test_tools::Hex(
      "40000000"
      "00"
      "00");
  base::ByteReader r(zero);
  auto p = ParseAckFrame(r, 39);
  ASSERT_TRUE(p.ok());
  // Largest minus first block plus one would give 1 here, so packet number 0 needs its own
  // treatment.
  EXPECT_EQ(p->LowestAcked, 0u);
}

// The inputs are complete frames that between them have ranges, a path byte, wide numbers, long
// gaps and timestamps, so the cuts fall inside each kind of field.
TEST(AckFrameTest, TruncatedInputFailsWithEndOfData) {
  const char* inputs[] = {
      "600c0000010302030"
      "0",
      "70020c00000103020300", "6403e800000401ff00ff00ff00e90100", "45012c0000012c00",
      "40050000"
      "05"
      "02"
      "0100000000"
      "010000"};
  for (const char* h : inputs) {
    test_tools::CheckEveryPrefixFails(test_tools::Hex(h), 39, ParseAckFrame);
  }
}

TEST(AckFrameTest, WriterConsistencyChecks) {
  base::Error e;
  // The bounds repeat what the list already says: LargestAcked must be the first range's Last and
  // LowestAcked the last range's First. Here 13 stands against 12, and below 4 against 5.
  AckFrame a = MakeAck(0, 13, 5, {{10, 12}, {5, 7}});
  WriteNoDelay(a, 39, &e);
  EXPECT_EQ(e.Text(), "internal inconsistency: LargestAcked does not match ACK ranges");
  AckFrame b = MakeAck(0, 12, 4, {{10, 12}, {5, 7}});
  WriteNoDelay(b, 39, &e);
  EXPECT_EQ(e.Text(), "internal inconsistency: LowestAcked does not match ACK ranges");
}

TEST(AckFrameTest, SingleRangeIsWrittenWithoutRangeSection) {
  // A one-range list, or a list of which only the first range fits, must not produce a
  // section with zero additional blocks: the receiver rejects that.
  const PacketNumber far = 254ULL * 255 + 1 + 100;  // gap of more than 254 blocks
  struct Case {
    const char* name;
    AckFrame frame;
    PacketNumber lowest;
  } cases[] = {
      {"one range", MakeAck(0, 20, 10, {{10, 20}}), 10},
      {"second range too far", MakeAck(0, far + 10, 1, {{far, far + 10}, {1, 1}}), far},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes b = WriteNoDelay(c.frame, 39);
    // Bit 0x20 of the type byte announces the range section.
    EXPECT_EQ(b[0] & 0x20, 0);
    // MinLength has to account for dropped ranges too, or it would disagree with the bytes
    // written.
    EXPECT_EQ(*c.frame.MinLength(39), b.size());
    base::ByteReader r(b);
    auto p = ParseAckFrame(r, 39);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_TRUE(p->AckRanges.empty());
    // The surviving range is carried by the two bounds alone, so LowestAcked rises from 1 to far
    // when the second range is dropped.
    EXPECT_EQ(p->LowestAcked, c.lowest);
    EXPECT_EQ(p->LargestAcked, c.frame.LargestAcked);
  }
}

TEST(AckFrameTest, AcksPacket) {
  AckFrame f = MakeAck(0, 12, 5, {{10, 12}, {5, 7}});
  // The loop covers both ranges, the gap at 8 and 9, and numbers on either side of the bounds.
  for (PacketNumber pn = 0; pn < 15; ++pn) {
    bool want = (pn >= 5 && pn <= 7) || (pn >= 10 && pn <= 12);
    EXPECT_EQ(f.AcksPacket(pn), want) << pn;
  }
  EXPECT_TRUE(f.HasMissingRanges());
  AckFrame g = MakeAck(0, 12, 5, {});
  EXPECT_FALSE(g.HasMissingRanges());
  EXPECT_TRUE(g.AcksPacket(8));
  EXPECT_FALSE(g.AcksPacket(4));
  EXPECT_FALSE(g.AcksPacket(13));
}

// A random valid list: `n` ranges, highest first, gaps and lengths drawn so that some lists
// need long-gap blocks and truncation.
std::vector<AckRange> RandomRanges(std::mt19937_64& rng, size_t n) {
  std::vector<AckRange> out;
  PacketNumber top = 1ULL << (rng() % 28 + 20);  // 6-byte fields carry 48 bits
  for (size_t i = 0; i < n; ++i) {
    PacketNumber len = 1 + (rng() % 4 == 0 ? rng() % 100000 : rng() % 20);
    PacketNumber gap = 1 + (rng() % 3 == 0 ? rng() % 3000 : rng() % 300);
    // Tested before subtracting because packet numbers are unsigned. When it passes, the next top
    // is at least 1.
    if (top < len + gap + 1) break;
    AckRange r{top - len + 1, top};
    out.push_back(r);
    // The next range ends exactly gap missing packets below this one, so neighbours never touch.
    top = r.First - gap - 1;
  }
  return out;
}

TEST(AckFrameTest, RandomRangeListsComeBackWholeOrAsTheWrittenPrefix) {
  // The fixed seed makes every run use the same lists.
  std::mt19937_64 rng(20261215);
  int truncated = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<AckRange> ranges = RandomRanges(rng, 2 + rng() % 300);
    // A one-range list comes back empty and would be miscounted below as truncated.
    if (ranges.size() < 2) continue;
    AckFrame f = MakeAck(static_cast<protocol::PathID>(rng() % 3), ranges.front().Last,
                         ranges.back().First, ranges);
    // Alternating versions runs both byte orders.
    const protocol::VersionNumber v = iter % 2 ? 39 : 37;
    base::Bytes b = WriteNoDelay(f, v);
    ASSERT_EQ(*f.MinLength(v), b.size());
    base::ByteReader r(b);
    auto p = ParseAckFrame(r, v);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ(r.Len(), 0u);
    EXPECT_EQ(p->LargestAcked, f.LargestAcked);
    EXPECT_EQ(p->PathID, f.PathID);
    const auto& got = p->AckRanges;
    if (got.size() == ranges.size()) {
      EXPECT_EQ(got, ranges);
      EXPECT_EQ(p->LowestAcked, f.LowestAcked);
      continue;
    }
    ++truncated;
    // Truncated: exactly a prefix, empty only when just the first range fit.
    if (got.empty()) {
      EXPECT_EQ(p->LowestAcked, ranges.front().First);
      continue;
    }
    // Also guarantees that ranges[got.size()], the first dropped range, exists for the sum below.
    ASSERT_LT(got.size(), ranges.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ranges.begin()));
    EXPECT_EQ(p->LowestAcked, got.back().First);
    // The next range would have pushed the block count past 254.
    uint64_t blocks = 0;
    // The sum includes the gap before the first dropped range. The division rounds up, so a gap of
    // 998 counts as (998 + 254) / 255 = 4 blocks.
    for (size_t i = 1; i <= got.size(); ++i) {
      uint64_t gap = ranges[i - 1].First - ranges[i].Last - 1;
      blocks += (gap + 254) / 255;
    }
    EXPECT_GT(blocks, 254u);
  }
  // Guards the test itself: if the generator stopped producing long lists, the truncation branch
  // would go untested.
  EXPECT_GT(truncated, 10);
}

// A valid list is empty or has at least two ranges, starts at the largest packet, keeps First at
// or below Last, and leaves at least one missing packet between neighbours. The u64 case matters
// because Last + 1 would wrap to 0 and seem to lie below the previous First of 10.
TEST(AckFrameTest, ValidationRejectsEveryRuleBreak) {
  struct Case {
    const char* name;
    PacketNumber largest;
    std::vector<AckRange> ranges;
    bool valid;
  } cases[] = {
      {"empty", 5, {}, true},
      {"one range", 5, {{1, 5}}, false},
      {"good", 12, {{10, 12}, {5, 7}}, true},
      {"first Last not largest", 13, {{10, 12}, {5, 7}}, false},
      {"First above Last", 12, {{13, 12}, {5, 7}}, false},
      {"no gap", 12, {{10, 12}, {5, 9}}, false},
      {"overlap", 12, {{10, 12}, {5, 10}}, false},
      {"wrong order", 12, {{5, 12}, {10, 11}}, false},
      {"Last at the top of u64", 12, {{10, 12}, {5, ~0ULL}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ack_blocks::ValidRanges(c.largest, c.ranges), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace quic::wire
