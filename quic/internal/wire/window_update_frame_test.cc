#include "quic/internal/wire/window_update_frame.h"

#include <gtest/gtest.h>

namespace quic::wire {
namespace {

TEST(WindowUpdateFrameTest, ByteExample) {
  WindowUpdateFrame f;
  f.StreamID = 0;
  f.ByteOffset = 0x10000;
  base::Bytes b;
  ASSERT_FALSE(f.Write(b, 39));
  EXPECT_EQ(base::HexEncode(b), "04000000000000000000010000");
  EXPECT_EQ(*f.MinLength(39), 13u);
  base::ByteReader r(b);
  auto p = ParseWindowUpdateFrame(r, 39);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->StreamID, 0u);
  EXPECT_EQ(p->ByteOffset, 0x10000u);

  b.clear();
  f.StreamID = 3;
  ASSERT_FALSE(f.Write(b, 37));
  EXPECT_EQ(base::HexEncode(b), "04030000000000010000000000");
  for (size_t n = 0; n < b.size(); ++n) {
    base::ByteReader t(b.data(), n);
    auto q = ParseWindowUpdateFrame(t, 37);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().Is(base::ErrorKind::kEOF));
  }
}

}  // namespace
}  // namespace quic::wire
