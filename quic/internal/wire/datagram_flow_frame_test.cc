/*
 * Pins the DATAGRAM_FLOW wire form byte by byte, then the parser's handling of short, cut and
 * overlong input and the writer's size limit. MakeFlowFrame supplies the same small message under
 * different flags, so the expected hex strings differ only by what the flags and the byte order
 * change. Version 39 gives big-endian integers and version 37 little-endian ones.
 */
#include "quic/internal/wire/datagram_flow_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/test_tools/frame_wire_check.h"
#include "quic/test_tools/hex.h"

namespace quic::wire {
namespace {

// Timestamp is set even when enh is false, so the tests can show that the flag alone decides
// whether it travels.
DatagramFlowFrame MakeFlowFrame(bool len, bool ack, bool enh, bool frag) {
  DatagramFlowFrame f;
  f.FlowID = 1;
  f.SeqNum = 2;
  f.DataLenPresent = len;
  f.AckPresent = ack;
  f.EnhancementPresent = enh;
  f.Timestamp = 0x01020304;
  f.FragPresent = frag;
  f.FragOffset = frag ? 0x10005 : 0;  // only the low 16 bits travel
  f.Data = {0x61, 0x62};
  return f;
}

TEST(DatagramFlowFrameTest, ByteExamples) {
  struct Case {
    const char* name;
    DatagramFlowFrame f;
    protocol::VersionNumber v;
    const char* hex;
    // Excludes the two data bytes and counts the timestamp even when absent, so it depends on the
    // length flag alone and can exceed the bytes written: the first case takes 14 bytes but
    // reports 16.
    protocol::ByteCount min_len;
  } cases[] = {
      {"length and ack", MakeFlowFrame(true, true, false, false), 39,
       "35000b00000100000002"
       "00006162",
       16},
      {"with timestamp", MakeFlowFrame(true, true, true, false), 39,
       "3d000f00000100000002"
       "0000"
       "01020304"
       "6162",
       16},
      {"no length", MakeFlowFrame(false, true, false, false), 39,
       "3400000100000002"
       "00006162",
       14},
      {"no length, timestamp", MakeFlowFrame(false, true, true, false), 39,
       "3c00000100000002"
       "0000"
       "01020304"
       "6162",
       14},
      {"fragment", MakeFlowFrame(true, false, false, true), 39,
       "33000b00000100000002"
       "00056162",
       16},
      {"little-endian", MakeFlowFrame(true, true, true, false), 37,
       "3d0f0001000002000000"
       "0000"
       "04030201"
       "6162",
       16},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    using test_tools::Prefix;
    auto p = test_tools::CheckFrameWire(
        c.f, {c.v, c.hex, c.min_len, c.f.DataLenPresent ? Prefix::kFails : Prefix::kUnchecked},
        ParseDatagramFlowFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->FlowID, 1u);
    EXPECT_EQ(p->SeqNum, 2u);
    EXPECT_EQ(p->AckPresent, c.f.AckPresent);
    EXPECT_EQ(p->EnhancementPresent, c.f.EnhancementPresent);
    EXPECT_EQ(p->FragPresent, c.f.FragPresent);
    // The fragment case sets 0x10005, which comes back as 5.
    EXPECT_EQ(p->FragOffset, c.f.FragOffset & 0xFFFF);
    EXPECT_EQ(p->DataLenPresent, c.f.DataLenPresent);
    // The parser leaves the default 0 when the flag is clear.
    EXPECT_EQ(p->Timestamp, c.f.EnhancementPresent ? 0x01020304u : 0u);
    EXPECT_EQ(p->Data, c.f.Data);
  }
}

TEST(DatagramFlowFrameTest, LengthFieldBoundsTheFrame) {
  // With a length field the frame ends there and the next frame follows.
  base::Bytes in = test_tools::Hex(
      "35000b00000100000002"
      "00006162"
      "0700010007");
  base::ByteReader r(in);
  auto p = ParseDatagramFlowFrame(r, 39);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Data.size(), 2u);
  EXPECT_EQ(r.Len(), 5u);
}

TEST(DatagramFlowFrameTest, ParserErrors) {
  struct Case {
    const char* name;
    const char* hex;
    // The end-of-data check runs before the header check. The length 8 case has exactly eight
    // bytes after its length field and so reaches the "too short" error, while length 12 with only
    // ten bytes left ends as EOF.
    const char* detail;  // QuicError 47 with this message; null: end of data; "" accepted
  } cases[] = {
      {"length 8", "3500080000010000000200", "data len 8 too short"},
      {"length 12 with timestamp", "3d000c000001000000020000010203", "data len 12 too short"},
      {"length 9 gives an empty message", "350009000001000000020000", ""},
      {"length beyond the bytes left", "35000c00000100000002000061", nullptr},
      {"no length field, too few bytes", "340000010000000200", "data len 8 too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes in = test_tools::Hex(c.hex);
    base::ByteReader r(in);
    auto p = ParseDatagramFlowFrame(r, 39);
    // The empty string has to be told apart from null first, since both mean there is no message
    // to compare.
    if (c.detail && *c.detail == 0) {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_TRUE(p->Data.empty());
      continue;
    }
    ASSERT_FALSE(p.ok());
    if (!c.detail) {
      EXPECT_TRUE(p.error().Is(base::ErrorKind::kEOF));
      continue;
    }
    EXPECT_EQ(p.error().Code(), 47u);
    EXPECT_EQ(p.error().Detail(), c.detail);
    EXPECT_EQ(p.error().Text(), std::string("ErrorCode(47): ") + c.detail);
  }
}

TEST(DatagramFlowFrameTest, TruncatedInput) {
  base::Bytes full = test_tools::Hex(
      "3d000f00000100000002"
      "0000"
      "01020304"
      "6162");
  // The length field says 15, so any cut after it leaves fewer bytes than promised, and any cut
  // before its end leaves the type or the length itself incomplete.
  test_tools::CheckEveryPrefixFails(full, 39, ParseDatagramFlowFrame, test_tools::Prefix::kFails);
}

TEST(DatagramFlowFrameTest, DataLenPrefersTheReassembledLength) {
  DatagramFlowFrame f = MakeFlowFrame(true, false, false, false);
  EXPECT_EQ(f.DataLen(), 2u);
  f.DataRealLength = 5000;
  EXPECT_EQ(f.DataLen(), 5000u);
}

TEST(DatagramFlowFrameTest, DataTooLongForTheLengthField) {
  DatagramFlowFrame f = MakeFlowFrame(true, false, true, false);
  // 65523 data bytes and the 13-byte header make 65536, one more than 16 bits hold. Removing one
  // byte gives exactly 65535.
  f.Data.assign(0xFFFF - 13 + 1, 0);
  base::Bytes b;
  EXPECT_TRUE(f.Write(b, 39));
  f.Data.pop_back();
  b.clear();
  EXPECT_FALSE(f.Write(b, 39));
  // The extra 3 are the type byte and the length field, which the length does not count.
  EXPECT_EQ(b.size(), 0xFFFFu + 3);
}

}  // namespace
}  // namespace quic::wire
