/*
 * Writes and parses a stream ID of four different bytes, so that a wrong byte order in either
 * version shows up in the hex text.
 */
#include "quic/internal/wire/blocked_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(BlockedFrameTest, WriteAndParse) {
  BlockedFrame f;
  f.StreamID = 0x01020304;
  struct Case {
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {{39, "0501020304"}, {37, "0504030201"}};
  for (const auto& c : cases) {
    auto p = test_tools::CheckFrameWire(f, {c.v, c.hex, 5}, ParseBlockedFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StreamID, f.StreamID);
  }
}

}  // namespace
}  // namespace quic::wire
