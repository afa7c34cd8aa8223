/*
 * Checks the pacer's rate, burst, refill and wait times, along with the gain conversion and the
 * retransmission delay. The rate comes from a lambda and times are passed in explicitly, so no
 * clock is needed. Several tests use 6,400,000 bit/s with gain 1280, which is 1,000,000 bytes per
 * second, or one byte per microsecond.
 */
#include "quic/congestion/pacer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"

namespace quic::congestion {
namespace {

using base::Duration;
using base::Time;

// Must not be the zero time, which the pacer reads as "nothing sent yet".
const Time kPacerT0 = Time::FromNanos(5000000000);

TEST(OuterGainTest, FromConfiguredGain) {
  const struct {
    double g;
    uint64_t gain;
  } cases[] = {
      {0, 1280},      {1.0, 1024},          {1.5, 1536}, {0.0005, 1280},      {-0.5, 1280},
      {-1e300, 1280}, {std::nan(""), 1280}, {2.5, 2560}, {1e300, UINT64_MAX},
  };
  // The gain is g x 1024, truncated. A result of 0, as for NaN, negatives and values below 1/1024,
  // selects 1280, and a huge one saturates.
  for (const auto& c : cases) EXPECT_EQ(OuterGain(c.g), c.gain) << c.g;
}

TEST(PacerTest, AdjustedRateAndBurst) {
  const struct {
    Bandwidth rate;
    uint64_t gain;
    uint64_t adjusted;
    ByteCount burst;
  } cases[] = {
      {8000000, 1024, 2000000, 12520},    // exactly 1.0 doubles the rate
      {8000000, 1536, 1500000, 12520},    // 1.5 x
      {8000000, 1280, 1250000, 12520},    // 1,250,000 B/s: 2 ms is 2,500 B
      {80000000, 1280, 12500000, 25000},  // 12.5 MB/s: 2 ms is 25,000 B
      {0, 1280, 0, 12520},
      {kInfiniteBandwidth, 1280, 2882303761517117438u, 5764607523034234u},
  };
  // The 12520 floor is 10 datagrams of 1252 bytes. In the infinite row the rate times 1280 exceeds
  // 64 bits before the shift by 10, so it also exercises the 128-bit product.
  for (const auto& c : cases) {
    Pacer p([&] { return c.rate; }, c.gain);
    EXPECT_EQ(p.AdjustedBandwidth(), c.adjusted) << c.rate;
    EXPECT_EQ(p.MaxBurstSize(), c.burst) << c.rate;
    EXPECT_EQ(p.BudgetAtLastSent(), c.burst);
    EXPECT_EQ(p.Budget(kPacerT0), c.burst);  // never sent: the full burst
    EXPECT_EQ(p.TimeUntilSend(), Time());
  }
}

TEST(PacerTest, TimeUntilSendAfterSend) {
  const struct {
    ByteCount sent;
    ByteCount left;
    Time next;
  } cases[] = {
      {12268, 252, kPacerT0 + base::kMillisecond},   // 1000 bytes need exactly 1 ms
      {11468, 1052, kPacerT0 + base::kMillisecond},  // 200 us raised to the 1 ms floor
      {11268, 1252, Time()},
      {100, 12420, Time()},
      {20000, 0, kPacerT0 + Duration::Microseconds(1252)},
  };
  // The first send draws on the full 12520-byte burst. Sending 11268 leaves exactly one datagram,
  // so there is no wait; sending 20000 clamps the budget to 0, and the missing 1252 bytes take
  // 1252 us.
  for (const auto& c : cases) {
    Pacer p([] { return Bandwidth{6400000}; }, 1280);  // 1,000,000 B/s
    ASSERT_EQ(p.AdjustedBandwidth(), 1000000u);
    p.SentPacket(kPacerT0, c.sent);
    EXPECT_EQ(p.BudgetAtLastSent(), c.left);
    EXPECT_EQ(p.TimeUntilSend(), c.next) << c.sent;
  }
}

TEST(PacerTest, ZeroRateWaitsOneMillisecond) {
  Bandwidth rate = 8000000;
  Pacer p([&] { return rate; }, 1280);
  p.SentPacket(kPacerT0, 12520);
  // The pacer asks for the rate on each call, so this change takes effect after construction.
  rate = 0;
  EXPECT_EQ(p.TimeUntilSend(), kPacerT0 + base::kMillisecond);
  EXPECT_EQ(p.Budget(kPacerT0 + base::kSecond), 12520u);  // zero rate: the burst
}

TEST(PacerTest, BudgetRefillsAndIsCapped) {
  Pacer p([] { return Bandwidth{6400000}; }, 1280);
  p.SentPacket(kPacerT0, 12520);
  EXPECT_EQ(p.Budget(kPacerT0), 0u);
  // Budget does not consume anything, so each query counts from the last send: 3 ms x 1,000,000
  // B/s = 3000 bytes.
  EXPECT_EQ(p.Budget(kPacerT0 + Duration::Milliseconds(3)), 3000u);
  EXPECT_EQ(p.Budget(kPacerT0 + Duration::Seconds(1)), 12520u);
  EXPECT_EQ(p.Budget(kPacerT0 - Duration::Seconds(1)), 0u);  // a clock step back adds nothing
}

TEST(PacerTest, LongIdleGapDoesNotWrap) {
  // 10 Gbit/s for a day: rate x elapsed is far beyond 64 bits.
  Pacer p([] { return Bandwidth{10000000000}; }, 1280);
  // Spends the whole burst, so the budget afterwards comes from the refill alone.
  p.SentPacket(kPacerT0, p.MaxBurstSize());
  EXPECT_EQ(p.Budget(kPacerT0 + Duration::Hours(24)), p.MaxBurstSize());
  // 200 years is about 6.3e18 ns, which still fits a signed 64-bit nanosecond count.
  EXPECT_EQ(p.Budget(kPacerT0 + Duration::Hours(24 * 365 * 200)), p.MaxBurstSize());
}

TEST(RetransmissionDelayTest, SmoothedPlusFourDeviations) {
  RTTStats r;
  EXPECT_EQ(RetransmissionDelayOf(r), Duration());
  r.UpdateRTT(Duration::Milliseconds(100), Duration(), kPacerT0);
  // The first sample sets the deviation to half of itself: 100 + 4 x 50 = 300 ms.
  EXPECT_EQ(RetransmissionDelayOf(r), Duration::Milliseconds(300));
}

}  // namespace
}  // namespace quic::congestion
