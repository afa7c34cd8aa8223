#include "quic/internal/wire/blocked_frame.h"

#include <gtest/gtest.h>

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
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, c.v));
    EXPECT_EQ(base::HexEncode(b), c.hex);
    EXPECT_EQ(*f.MinLength(c.v), 5u);
    base::ByteReader r(b);
    auto p = ParseBlockedFrame(r, c.v);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->StreamID, f.StreamID);
    for (size_t n = 0; n < b.size(); ++n) {
      base::ByteReader t(b.data(), n);
      EXPECT_FALSE(ParseBlockedFrame(t, c.v).ok());
    }
  }
}

}  // namespace
}  // namespace quic::wire
