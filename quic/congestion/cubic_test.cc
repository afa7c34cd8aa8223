#include "quic/congestion/cubic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quic::congestion {
namespace {

using base::Duration;

TEST(CubicTest, BetaAndAlphaInFloat32) {
  Cubic c(base::SystemClock());
  EXPECT_EQ(c.Beta(), 0.85f);
  EXPECT_EQ(static_cast<double>(c.Beta()), 0.85000002384185791015625);
  // 3 x 4 x 0.15 / 1.85
  EXPECT_NEAR(c.Alpha(), 0.972973f, 1e-6);
  c.SetNumConnections(1);
  EXPECT_EQ(c.Beta(), 0.7f);
}

TEST(CubicTest, LossWindowsAndLastMaximum) {
  base::ManualClock clock;
  Cubic c(clock);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100), 85u);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 100u);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(80), 68u);  // below the last maximum
  EXPECT_EQ(c.LastMaxCongestionWindow(), 68u);
}

TEST(CubicTest, OriginPointAfterLoss) {
  base::ManualClock clock;
  Cubic c(clock);
  c.SetLastMaxCongestionWindow(100);
  const Duration d = Duration::Milliseconds(50);
  ByteCount w = c.CongestionWindowAfterAck(85, d);
  EXPECT_EQ(c.TimeToOriginPoint(), 3426u);  // cbrt(2681735677 x 15), about 3.35 s
  EXPECT_EQ(c.OriginPointCongestionWindow(), 100u);
  EXPECT_EQ(w, 86u);  // 51 units in: 100 - (410 x 3375^3 >> 40) = 100 - 14
  base::Time epoch = c.Epoch();
  // 3426 units of 1/1024 s after the epoch (counting the delay) the target is the origin.
  clock.Advance(Duration::Microseconds(3345704) - d);
  ASSERT_EQ(clock.Now() - epoch + d, Duration::Microseconds(3345704));
  EXPECT_EQ(c.CongestionWindowAfterAck(86, d), 100u);
  EXPECT_EQ(c.LastTargetCongestionWindow(), 100u);
}

TEST(CubicTest, AcksWithin30msReuseTarget) {
  base::ManualClock clock;
  Cubic c(clock);
  c.SetLastMaxCongestionWindow(100);
  ByteCount w = c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  clock.Advance(Duration::Seconds(1));
  w = c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  ByteCount target = c.LastTargetCongestionWindow();
  uint64_t acks = c.AckedPacketsCount();
  base::Time epoch = c.Epoch();
  c.OnApplicationLimited();
  clock.Advance(Duration::Milliseconds(30));
  EXPECT_EQ(c.CongestionWindowAfterAck(85, Duration::Milliseconds(50)), w);
  EXPECT_EQ(c.LastTargetCongestionWindow(), target);
  EXPECT_EQ(c.AckedPacketsCount(), acks + 1);  // counted before the shortcut
  EXPECT_EQ(c.Epoch(), epoch);                 // nothing recomputed
  clock.Advance(Duration::Milliseconds(1));
  c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  EXPECT_EQ(c.Epoch(), epoch + Duration::Milliseconds(31));  // 31 ms: recomputed
}

// The window follows W(t) = C (t - K)^3 + Wmax with K = cbrt(Wmax (1 - beta) / C), evaluated
// one RTT ahead, for the sender's beta and C = 410 / 1024 (0.4004): the whole-packet window
// stays within one packet of W(t) rounded to whole packets over two origin periods.
TEST(CubicTest, FollowsTheCubicCurve) {
  const struct {
    int n;
    double beta;
    ByteCount wmax;
    int64_t rtt_ms, ack_every_ms;
  } cases[] = {
      {2, 0.85, 100, 50, 100},
      {2, 0.85, 1000, 20, 40},
      {1, 0.7, 100, 50, 100},
      {2, 0.85, 2500, 100, 200},
  };
  for (const auto& tc : cases) {
    base::ManualClock clock;
    Cubic c(clock);
    c.SetNumConnections(tc.n);
    ByteCount w = c.CongestionWindowAfterPacketLoss(tc.wmax);
    ASSERT_EQ(w, static_cast<ByteCount>(static_cast<float>(tc.wmax) * static_cast<float>(tc.beta)));
    const double C = 410.0 / 1024;
    const double beta = static_cast<float>(tc.beta);
    const double K = std::cbrt(tc.wmax * (1 - beta) / C);
    const Duration rtt = Duration::Milliseconds(tc.rtt_ms);
    base::Time start;
    double worst = 0;
    for (int i = 0; i < 10000; i++) {
      w = c.CongestionWindowAfterAck(w, rtt);
      if (i == 0) start = c.Epoch();
      double t = (clock.Now() - start).SecondsF() + rtt.SecondsF();
      if (t > 2 * K) break;
      double expected = C * std::pow(t - K, 3) + static_cast<double>(tc.wmax);
      worst = std::max(worst, std::fabs(static_cast<double>(w) - std::round(expected)));
      clock.Advance(Duration::Milliseconds(tc.ack_every_ms));
    }
    EXPECT_LE(worst, 1.0) << "wmax " << tc.wmax << " n " << tc.n;
  }
  // The fixed-point origin time against K in 1/1024 s: 3426 against 3427.5 for N = 2.
  EXPECT_NEAR(std::cbrt(100 * 0.15 / 0.4) * 1024, 3427.5, 0.5);
}

TEST(CubicTest, RenoFriendlyEstimateGrowsWithAcks) {
  base::ManualClock clock;
  Cubic c(clock);
  ByteCount w = c.CongestionWindowAfterAck(100, Duration::Milliseconds(10));  // no maximum
  EXPECT_EQ(w, 100u);
  // 100 / alpha = 102 ACKs per packet of the estimate; 30 ms apart so none is skipped.
  for (int i = 0; i < 102; i++) {
    clock.Advance(Duration::Milliseconds(31));
    w = c.CongestionWindowAfterAck(100, Duration::Milliseconds(10));
  }
  EXPECT_GE(c.EstimatedTCPCongestionWindow(), 101u);
}

TEST(CubicTest, AppLimitedTimeShiftsEpoch) {
  base::ManualClock clock;
  Cubic c(clock);
  c.SetLastMaxCongestionWindow(100);
  c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  base::Time epoch = c.Epoch();
  clock.Advance(Duration::Seconds(1));
  c.OnApplicationLimited();
  clock.Advance(Duration::Seconds(2));
  c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  EXPECT_EQ(c.Epoch(), epoch + Duration::Seconds(2));
}

TEST(CubicTest, LongElapsedTimeSaturates) {
  base::ManualClock clock;
  Cubic c(clock);
  c.SetLastMaxCongestionWindow(100);
  c.CongestionWindowAfterAck(85, Duration::Milliseconds(50));
  clock.Advance(Duration::Hours(24 * 365 * 100));
  EXPECT_EQ(c.CongestionWindowAfterAck(86, Duration::Milliseconds(50)),
            static_cast<ByteCount>(INT64_MAX) + 100);
}

}  // namespace
}  // namespace quic::congestion
