/*
 * Writes and parses one RST_STREAM frame in both byte orders and checks its 17-byte length.
 */
#include "quic/internal/wire/rst_stream_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(RstStreamFrameTest, WriteAndParseBothByteOrders) {
  RstStreamFrame f;
  f.StreamID = 5;
  f.ErrorCode = 1;
  f.ByteOffset = 0x100;
  // Version 39 puts the high byte first, version 37 the low byte: offset 0x100 ends in 0100 in the
  // one and starts with 0001 in the other.
  struct Case {
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {
      {39,
       "01"
       "00000005"
       "0000000000000100"
       "00000001"},
      {37,
       "01"
       "05000000"
       "0001000000000000"
       "01000000"},
  };
  for (const auto& c : cases) {
    auto p = test_tools::CheckFrameWire(f, {c.v, c.hex, 17}, ParseRstStreamFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StreamID, 5u);
    EXPECT_EQ(p->ErrorCode, 1u);
    EXPECT_EQ(p->ByteOffset, 0x100u);
  }
}

}  // namespace
}  // namespace quic::wire
