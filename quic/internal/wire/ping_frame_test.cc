#include "quic/internal/wire/ping_frame.h"

#include <gtest/gtest.h>

namespace quic::wire {
namespace {

TEST(PingFrameTest, ByteExamples) {
  PingFrame f;
  f.Code = kPingRequest;
  f.SeqID = 7;
  struct Case {
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {{39, "0700010007"}, {37, "0701000700"}};
  for (const auto& c : cases) {
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, c.v));
    EXPECT_EQ(base::HexEncode(b), c.hex);
    EXPECT_EQ(*f.MinLength(c.v), 5u);
    base::ByteReader r(b);
    auto p = ParsePingFrame(r, c.v);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Code, 1u);
    EXPECT_EQ(p->SeqID, 7u);
    for (size_t n = 0; n < b.size(); ++n) {
      base::ByteReader t(b.data(), n);
      EXPECT_FALSE(ParsePingFrame(t, c.v).ok()) << n;
    }
  }
}

TEST(PingFrameTest, ThreeBytesAreNotEnough) {
  base::Bytes b = {0x07, 0x00, 0x01};
  base::ByteReader r(b);
  auto p = ParsePingFrame(r, 39);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::ErrorKind::kEOF));
}

}  // namespace
}  // namespace quic::wire
