#include "quic/path_cleanup.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "quic/congestion/rtt_stats.h"

namespace quic {
namespace {

// What the peer is told about an ended path: the ranges of what arrived on it, or only its ID
// when nothing did. Each frame must also survive its own encoding.
TEST(PathCleanup, ClosePathFrameCarriesWhatThePathReceived) {
  struct Case {
    const char* name;
    std::vector<protocol::PacketNumber> received;
    bool fake;
    protocol::PacketNumber largest, lowest;
    size_t ranges;  // 0 when there is no gap
  };
  const std::vector<Case> cases = {
      {"nothing received", {}, true, 0, 0, 0},
      {"one packet", {1}, false, 1, 1, 0},
      {"in a row", {1, 2, 3, 4}, false, 4, 1, 0},
      {"one gap", {1, 2, 4, 5}, false, 5, 1, 2},
      {"two gaps, out of order", {7, 1, 3, 4}, false, 7, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto h = ackhandler::NewReceivedPacketHandler(clock, std::make_shared<congestion::RTTStats>());
    for (auto pn : c.received) ASSERT_FALSE(h->ReceivedPacket(pn, 1200, true, 0));
    ClosePathChoice got = ClosePathFrameFor(*h, 5);
    ASSERT_NE(got.frame, nullptr);
    EXPECT_EQ(got.fake, c.fake);
    EXPECT_EQ(got.frame->PathID, 5);
    EXPECT_EQ(got.frame->LargestAcked, c.largest);
    EXPECT_EQ(got.frame->LowestAcked, c.lowest);
    EXPECT_EQ(got.frame->AckRanges.size(), c.ranges);
    for (auto pn : c.received) EXPECT_TRUE(got.frame->AcksPacket(pn)) << pn;

    base::Bytes b;
    ASSERT_FALSE(got.frame->Write(b, 39));
    base::ByteReader r(b);
    wire::ClosePathParse back = wire::ParseClosePathFrame(r, 39);
    // Without ranges the frame reads back with the ranges error receivers pass over: the path
    // ID still arrives.
    if (c.fake) {
      EXPECT_TRUE(wire::IsClosePathRangesError(back.error)) << back.error.Text();
    } else {
      ASSERT_FALSE(back.error) << back.error.Text();
    }
    ASSERT_TRUE(back.frame);
    EXPECT_EQ(back.frame->PathID, 5);
    EXPECT_EQ(back.frame->LargestAcked, c.largest);
    EXPECT_EQ(back.frame->AckRanges, got.frame->AckRanges);
  }
}

}  // namespace
}  // namespace quic
