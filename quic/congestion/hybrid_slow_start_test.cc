/*
 * Checks the delay threshold with its limits, then feeds RTT samples to HybridSlowStart and
 * watches when it reports growth. The detector cases use a 40 ms minimum, so the lowest of the
 * first eight samples must exceed 45 ms. A packet is sent first because the first sample opens the
 * round and takes the last sent number as its end.
 */
#include "quic/congestion/hybrid_slow_start.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::Duration;

TEST(HybridSlowStartTest, Threshold) {
  const struct {
    int64_t min_rtt_ms, threshold_us;
  } cases[] = {{40, 5000}, {20, 4000}, {200, 16000}, {0, 4000}, {64, 8000}, {1000, 16000}};
  // An eighth of 20 ms is 2500 us and is raised to 4000; an eighth of 200 ms is 25000 us and is
  // cut to 16000.
  for (const auto& c : cases) {
    EXPECT_EQ(HybridSlowStartThreshold(Duration::Milliseconds(c.min_rtt_ms)),
              Duration::Microseconds(c.threshold_us));
  }
}

TEST(HybridSlowStartTest, DelayIncreaseFoundOnEighthSample) {
  const Duration min_rtt = Duration::Milliseconds(40);
  const struct {
    Duration latest;
    ByteCount cwnd;
    bool found, exit;
  } cases[] = {
      {min_rtt + Duration::Microseconds(5001), 16, true, true},
      {min_rtt + Duration::Microseconds(5000), 16, false, false},  // not above
      {min_rtt + Duration::Microseconds(5001), 15, true, false},   // window too small
  };
  for (const auto& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    // Seven samples never suffice, because the comparison is made only on the eighth.
    for (int i = 1; i < 8; i++) {
      EXPECT_FALSE(h.ShouldExitSlowStart(c.latest, min_rtt, c.cwnd));
    }
    EXPECT_EQ(h.EndPacketNumber(), 10u);
    EXPECT_EQ(h.ShouldExitSlowStart(c.latest, min_rtt, c.cwnd), c.exit);
    EXPECT_EQ(h.HystartFound(), c.found);
  }
}

TEST(HybridSlowStartTest, OnlyFirstEightSamplesCountAndRoundsEnd) {
  HybridSlowStart h;
  const Duration min_rtt = Duration::Milliseconds(40);
  h.OnPacketSent(5);
  for (int i = 0; i < 8; i++) h.ShouldExitSlowStart(Duration::Milliseconds(60), min_rtt, 32);
  EXPECT_TRUE(h.HystartFound());
  EXPECT_TRUE(h.ShouldExitSlowStart(Duration::Milliseconds(1), min_rtt, 32));  // sticky

  HybridSlowStart g;
  g.OnPacketSent(5);
  for (int i = 0; i < 7; i++) g.ShouldExitSlowStart(Duration::Milliseconds(60), min_rtt, 32);
  g.ShouldExitSlowStart(Duration::Milliseconds(41), min_rtt, 32);  // eighth is the minimum
  EXPECT_EQ(g.CurrentMinRTT(), Duration::Milliseconds(41));
  EXPECT_FALSE(g.HystartFound());
  g.ShouldExitSlowStart(Duration::Milliseconds(10), min_rtt, 32);  // ninth is not counted
  EXPECT_EQ(g.CurrentMinRTT(), Duration::Milliseconds(41));
  // A round ends only on an ACK beyond its end packet, so 5 leaves it open and 6 closes it.
  EXPECT_FALSE(g.IsEndOfRound(5));
  g.OnPacketAcked(6);
  EXPECT_FALSE(g.Started());
  g.Restart();
  EXPECT_FALSE(g.HystartFound());
}

}  // namespace
}  // namespace quic::congestion
