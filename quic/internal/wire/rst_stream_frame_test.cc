#include "quic/internal/wire/rst_stream_frame.h"

#include <gtest/gtest.h>

namespace quic::wire {
namespace {

TEST(RstStreamFrameTest, WriteAndParseBothByteOrders) {
  RstStreamFrame f;
  f.StreamID = 5;
  f.ErrorCode = 1;
  f.ByteOffset = 0x100;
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
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, c.v));
    EXPECT_EQ(base::HexEncode(b), c.hex);
    EXPECT_EQ(*f.MinLength(c.v), b.size());
    base::ByteReader r(b);
    auto p = ParseRstStreamFrame(r, c.v);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->StreamID, 5u);
    EXPECT_EQ(p->ErrorCode, 1u);
    EXPECT_EQ(p->ByteOffset, 0x100u);
    for (size_t n = 0; n < b.size(); ++n) {
      base::ByteReader t(b.data(), n);
      auto q = ParseRstStreamFrame(t, c.v);
      ASSERT_FALSE(q.ok());
      EXPECT_TRUE(q.error().Is(base::ErrorKind::kEOF)) << n;
    }
  }
}

}  // namespace
}  // namespace quic::wire
