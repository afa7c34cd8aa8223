/*
 * Checks the frame's bytes in both byte orders, the rounding and clamping of round-trip times, and
 * the errors for counts that disagree.
 */
#include "quic/internal/wire/paths_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

// Takes the count apart from the lists, so a test can build a frame whose parts don't match.
PathsFrame MakePaths(uint8_t max, uint8_t num, std::vector<protocol::PathID> ids,
                std::vector<base::Duration> rtts) {
  PathsFrame f;
  f.MaxNumPaths = max;
  f.NumPaths = num;
  f.PathIDs = std::move(ids);
  f.RemoteRTTs = std::move(rtts);
  return f;
}

TEST(PathsFrameTest, ByteExample) {
  PathsFrame f =
      MakePaths(255, 2, {1, 3}, {base::Duration::Milliseconds(25), base::Duration::Milliseconds(100)});
  struct Case {
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {{39, "12ff02012435033435"}, {37, "12ff02013524033534"}};
  for (const auto& c : cases) {
    auto p = test_tools::CheckFrameWire(f, {c.v, c.hex, 9}, ParsePathsFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->MaxNumPaths, 255);
    EXPECT_EQ(p->NumPaths, 2);
    EXPECT_EQ(p->PathIDs, f.PathIDs);
    EXPECT_EQ(p->RemoteRTTs, f.RemoteRTTs);
  }
  std::vector<protocol::PathID> ids(100, 1);
  std::vector<base::Duration> rtts(100);
  EXPECT_EQ(*MakePaths(255, 100, ids, rtts).MinLength(39), 303u);
}

TEST(PathsFrameTest, RoundTripTimesAreWholeMicrosecondsAndClamp) {
  // 1500 ns is cut to 1 microsecond, 2000 hours exceeds the format's range and becomes ffff, and
  // -1 ms becomes 0.
  PathsFrame f = MakePaths(255, 3, {0, 1, 2},
                      {base::Duration::Nanoseconds(1500), base::Duration::Hours(2000),
                       base::Duration::Milliseconds(-1)});
  base::Bytes b;
  ASSERT_FALSE(f.Write(b, 39));
  EXPECT_EQ(base::HexEncode(b),
            "12ff03"
            "000001"
            "01ffff"
            "020000");
}

TEST(PathsFrameTest, Errors) {
  base::Bytes b;
  EXPECT_EQ(MakePaths(255, 2, {1}, {base::Duration()}).Write(b, 39).Text(),
            "PathsFrame: number of paths advertised and # of paths do not match");
  // The header is already in the buffer when the mismatch is found.
  EXPECT_EQ(b.size(), 3u);
  b.clear();
  EXPECT_EQ(MakePaths(255, 1, {1}, {}).Write(b, 39).Text(),
            "PathsFrame: number of paths IDs and number of remote RTTs do not match");
  // Both entries are complete, so the count of 2 against a maximum of 1 is the only cause of the
  // error.
  base::Bytes in = {0x12, 0x01, 0x02, 1, 0, 0, 2, 0, 0};
  base::ByteReader r(in);
  EXPECT_EQ(ParsePathsFrame(r, 39).error().Text(),
            "PathsFrame: more paths than the maximum enabled");
}

}  // namespace
}  // namespace quic::wire
