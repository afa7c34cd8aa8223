/*
 * Checks the GOAWAY encoding in both byte orders, big-endian for version 39 and little-endian for
 * 37, and the two length limits. The writer's limit is what 16 bits can count, while the parser's
 * is the much smaller packet size.
 */
#include "quic/internal/wire/goaway_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(GoawayFrameTest, WriteAndParse) {
  GoawayFrame f;
  f.ErrorCode = 16;
  f.LastGoodStream = 7;
  f.ReasonPhrase = "bye";
  struct Case {
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {
      {39,
       "03"
       "00000010"
       "00000007"
       "0003"
       "627965"},
      {37,
       "03"
       "10000000"
       "07000000"
       "0300"
       "627965"},
  };
  for (const auto& c : cases) {
    // The fixed fields take 1 + 4 + 4 + 2 = 11 bytes and "bye" adds 3.
    auto p = test_tools::CheckFrameWire(f, {c.v, c.hex, 11 + 3}, ParseGoawayFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ErrorCode, 16u);
    EXPECT_EQ(p->LastGoodStream, 7u);
    EXPECT_EQ(p->ReasonPhrase, "bye");
  }
}

TEST(GoawayFrameTest, WriterRefusesAReasonItCannotCount) {
  GoawayFrame f;
  f.ReasonPhrase.assign(65536, 'x');
  base::Bytes b;
  EXPECT_EQ(f.Write(b, 39).Text(), "GoawayFrame: ReasonPhrase too long");
  // Type, code and stream (1 + 4 + 4) are already appended when the writer refuses.
  EXPECT_EQ(b.size(), 9u);
}

TEST(GoawayFrameTest, ParserRefusesLongReason) {
  // The length 0x0547 is 1351, one over the limit.
  base::Bytes b = {0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0x05, 0x47};
  b.resize(b.size() + 1351, 'y');
  base::ByteReader r(b);
  auto p = ParseGoawayFrame(r, 39);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Code(), qerr::InvalidGoawayData);
  EXPECT_EQ(p.error().Detail(), "reason phrase too long");
}

}  // namespace
}  // namespace quic::wire
