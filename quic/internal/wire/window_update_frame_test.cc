/*
 * Pins the frame's exact bytes in both byte orders and parses them back.
 */
#include "quic/internal/wire/window_update_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(WindowUpdateFrameTest, ByteExample) {
  WindowUpdateFrame f;
  f.StreamID = 0;
  f.ByteOffset = 0x10000;
  auto p =
      test_tools::CheckFrameWire(f, {39, "04000000000000000000010000", 13}, ParseWindowUpdateFrame);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StreamID, 0u);
  EXPECT_EQ(p->ByteOffset, 0x10000u);

  // Version 37 is little-endian: ID 3 becomes 03000000, and the unchanged offset 0x10000 becomes
  // 0000010000000000.
  f.StreamID = 3;
  p = test_tools::CheckFrameWire(f, {37, "04030000000000010000000000", 13}, ParseWindowUpdateFrame);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StreamID, 3u);
}

}  // namespace
}  // namespace quic::wire
