/*
 * Pins the PING's bytes in both byte orders and the error for input that ends before SeqID.
 */
#include "quic/internal/wire/ping_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(PingFrameTest, ByteExamples) {
  PingFrame f;
  f.Code = kPingRequest;
  f.SeqID = 7;
  struct Case {
    protocol::VersionNumber v;
    // SeqID 7 is 00 07 under version 39 and 07 00 under version 37.
    const char* hex;
  } cases[] = {{39, "0700010007"}, {37, "0701000700"}};
  for (const auto& c : cases) {
    auto p = test_tools::CheckFrameWire(f, {c.v, c.hex, 5}, ParsePingFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Code, 1u);
    EXPECT_EQ(p->SeqID, 7u);
  }
}

TEST(PingFrameTest, ThreeBytesAreNotEnough) {
  // The type and Code use up all three bytes.
  base::Bytes b = {0x07, 0x00, 0x01};
  base::ByteReader r(b);
  auto p = ParsePingFrame(r, 39);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::ErrorKind::kEOF));
}

}  // namespace
}  // namespace quic::wire
