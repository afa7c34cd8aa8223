#include "quic/congestion/rtt_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quic::congestion {
namespace {

using base::Duration;

Duration Ms(int64_t n) { return Duration::Milliseconds(n); }
Duration Us(int64_t n) { return Duration::Microseconds(n); }

TEST(RTTStatsTest, FreshRecord) {
  RTTStats r;
  EXPECT_EQ(r.MinRTT(), Duration());
  EXPECT_EQ(r.SmoothedRTT(), Duration());
  EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
  EXPECT_EQ(r.CongestionMinRTT(), Duration::Seconds(60));
}

TEST(RTTStatsTest, FirstAndSecondSample) {
  base::ManualClock clock;
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.UpdateRTT(Ms(100), Ms(10), clock.Now());
  EXPECT_EQ(r.MinRTT(), Ms(100));
  EXPECT_EQ(r.LatestRTT(), Ms(100));  // 100 - 100 < 10: delay kept
  EXPECT_EQ(r.SmoothedRTT(), Ms(100));
  EXPECT_EQ(r.MeanDeviation(), Ms(50));
  EXPECT_EQ(r.Jitter(), Duration());
  EXPECT_EQ(r.GetRTTRanges(), (RTTRanges{0, 1, 0, 0, 0, 0, 0, 0}));

  r.UpdateRTT(Ms(120), Ms(10), clock.Now());
  EXPECT_EQ(r.LatestRTT(), Ms(110));
  EXPECT_EQ(r.MeanDeviation(), Ms(40));
  EXPECT_EQ(r.SmoothedRTT(), Us(101250));
  EXPECT_EQ(r.Jitter(), Us(625));
  EXPECT_EQ(r.MinRTT(), Ms(100));
  EXPECT_EQ(r.GetRTTRanges(), (RTTRanges{0, 1, 1, 0, 0, 0, 0, 0}));  // 110 ms in [2]
}

TEST(RTTStatsTest, HistogramBounds) {
  struct Case {
    Duration sample;
    int bucket;
  } cases[] = {
      {Ms(1), 0},
      {Ms(50), 0},
      {Ms(50) + Duration::Nanoseconds(1), 1},
      {Ms(100), 1},
      {Ms(200), 2},
      {Ms(300), 3},
      {Ms(500), 4},
      {Ms(1000), 5},
      {Ms(2000), 6},
      {Ms(2000) + Duration::Nanoseconds(1), 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTTStats::RTTRangeIndex(c.sample), c.bucket) << c.sample.Nanos();
    RTTStats r;
    r.UpdateRTT(c.sample, Duration(), base::Time::FromNanos(1));
    EXPECT_EQ(r.GetRTTRanges()[c.bucket], 1u);
  }
}

TEST(RTTStatsTest, IgnoredSamples) {
  for (Duration bad : {Duration(), Ms(-5), Duration::Max()}) {
    RTTStats r;
    std::vector<std::string> lines;
    r.SetDebugLog([&](std::string_view l) { lines.emplace_back(l); });
    r.UpdateRTT(bad, Duration(), base::Time::FromNanos(1));
    EXPECT_EQ(r.MinRTT(), Duration());
    EXPECT_EQ(r.SmoothedRTT(), Duration());
    EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
    EXPECT_EQ(r.GetRTTRanges(), RTTRanges{});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Ignoring measured sendDelta, because it's is either infinite, zero, or negative: " +
                  std::to_string(bad.Nanos() / 1000));
  }
}

TEST(RTTStatsTest, SubMicrosecondPartsDropped) {
  RTTStats r;
  base::Time t = base::Time::FromNanos(1);
  r.UpdateRTT(Duration::Nanoseconds(100000999), Duration(), t);
  EXPECT_EQ(r.SmoothedRTT(), Duration::Nanoseconds(100000999));  // first sample kept whole
  r.UpdateRTT(Duration::Nanoseconds(100000999), Duration(), t);
  EXPECT_EQ(r.SmoothedRTT().Nanos() % 1000, 0);
  EXPECT_EQ(r.MeanDeviation().Nanos() % 1000, 0);
  EXPECT_EQ(r.SmoothedRTT(), Us(100000));
}

TEST(RTTStatsTest, WindowedEstimates) {
  base::ManualClock clock;
  base::Time t0 = clock.Now();
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.UpdateRTT(Ms(80), Duration(), t0);
  EXPECT_EQ(r.LatestSmoothedRTT(), Ms(80));
  EXPECT_EQ(r.LatestMeanDeviation(), Ms(30));  // 0.375 x s after a fresh start
  EXPECT_EQ(r.LatestRecordRTT(), Ms(80));
  EXPECT_EQ(r.CongestionMinRTT(), Ms(80));
  EXPECT_EQ(r.LatestJitter(), Duration());

  r.UpdateRTT(Ms(96), Duration(), t0 + Duration::Seconds(1));
  // 0.125 x 96000 + 0.875 x 80000 = 82000; deviation 0.25 x 16000 + 0.75 x 30000 = 26500.
  EXPECT_EQ(r.LatestSmoothedRTT(), Ms(82));
  EXPECT_EQ(r.LatestMeanDeviation(), Us(26500));
  EXPECT_EQ(r.LatestJitter(), Ms(1));  // 16 ms / 16
  r.UpdateRTT(Ms(82), Duration(), t0 + Duration::Seconds(2));
  Duration window = r.LatestSmoothedRTT();
  EXPECT_EQ(window, Ms(82));
  EXPECT_EQ(r.LatestSampleCount(), 0u);
  EXPECT_EQ(r.LatestRecordRTT(), Ms(80));

  r.UpdateRTT(Ms(200), Duration(), t0 + Duration::Milliseconds(3500));
  EXPECT_EQ(r.LatestSampleCount(), 1u);
  EXPECT_EQ(r.LatestRecordRTT(), window);
  EXPECT_EQ(r.LatestSmoothedRTT(), Ms(200));
  EXPECT_EQ(r.LatestMeanDeviation(), Ms(100));
  EXPECT_EQ(r.LatestSampleRTT(), Duration());
  EXPECT_EQ(r.LatestSmoothedRTTStart(), t0 + Duration::Milliseconds(3500));
  EXPECT_EQ(r.CongestionMinRTT(), Ms(80));  // only a fresh start sets it
}

TEST(RTTStatsTest, WindowEndsExactlyAtInterval) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.UpdateRTT(Ms(80), Duration(), t0);
  r.UpdateRTT(Ms(90), Duration(), t0 + Duration::Seconds(3));
  EXPECT_EQ(r.LatestSampleCount(), 1u);
}

TEST(RTTStatsTest, ZeroIntervalEndsEveryWindow) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.UpdateRTT(Ms(80), Duration(), t0);
  EXPECT_EQ(r.LatestSampleCount(), 1u);  // the fresh window ends at once
  EXPECT_EQ(r.LatestRecordRTT(), Ms(80));
  r.UpdateRTT(Ms(90), Duration(), t0);
  EXPECT_EQ(r.LatestSampleCount(), 2u);
  EXPECT_EQ(r.LatestRecordRTT(), Ms(80));
  EXPECT_EQ(r.LatestSmoothedRTT(), Ms(90));
}

TEST(RTTStatsTest, ConnectionMigration) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.SetMinDelayUntilLost(Ms(150));
  r.UpdateRTT(Ms(100), Duration(), t0);
  r.UpdateRTT(Ms(132), Duration(), t0 + Ms(10));
  Duration jitter = r.Jitter();
  ASSERT_EQ(jitter, Ms(2));
  r.OnConnectionMigration();
  EXPECT_EQ(r.MinRTT(), Duration());
  EXPECT_EQ(r.SmoothedRTT(), Duration());
  EXPECT_EQ(r.LatestRTT(), Duration());
  EXPECT_EQ(r.MeanDeviation(), Duration());
  EXPECT_EQ(r.LatestSmoothedRTT(), Duration());
  EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
  EXPECT_EQ(r.CongestionMinRTT(), Duration::Seconds(60));
  EXPECT_EQ(r.Jitter(), jitter);
  EXPECT_EQ(r.LatestSampleInterval(), Duration::Seconds(3));
  EXPECT_EQ(r.MinDelayUntilLost(), Ms(150));
  EXPECT_EQ(r.GetRTTRanges()[1], 1u);
  // The next sample starts over as a first one.
  r.UpdateRTT(Ms(40), Duration(), t0 + Ms(20));
  EXPECT_EQ(r.SmoothedRTT(), Ms(40));
  EXPECT_EQ(r.MeanDeviation(), Ms(20));
  EXPECT_EQ(r.LatestRecordRTT(), Ms(40));
  EXPECT_EQ(r.CongestionMinRTT(), Ms(40));
}

// The smoothed RTT and mean deviation follow an independent float32 rendering of the
// classic retransmission-timer estimator over a seeded random series.
TEST(RTTStatsTest, MatchesReferenceEstimator) {
  struct Row {
    int64_t sample, ack_delay, min_rtt, srtt, rttvar;
  };
  static const Row rows[] = {
#include "quic/congestion/testdata/rtt_reference.inc"
  };
  RTTStats r;
  base::Time t = base::Time::FromNanos(1000);
  int i = 0;
  for (const Row& row : rows) {
    r.UpdateRTT(Duration::Nanoseconds(row.sample), Duration::Nanoseconds(row.ack_delay), t);
    ASSERT_EQ(r.MinRTT().Nanos(), row.min_rtt) << "row " << i;
    ASSERT_EQ(r.SmoothedRTT().Nanos(), row.srtt) << "row " << i;
    ASSERT_EQ(r.MeanDeviation().Nanos(), row.rttvar) << "row " << i;
    t += Ms(10);
    i++;
  }
  EXPECT_EQ(i, 400);
}

TEST(RTTStatsTest, ReadersOnOtherThreadsSeeWholeValues) {
  RTTStats r;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t seen = 0;
    for (int i = 0; i < 200000 && !done.load(); i++) {
      int64_t v = r.SmoothedRTT().Nanos();
      EXPECT_EQ(v % 1000 == 0 || v == 100000001, true);
      seen += v != 0;
      (void)r.GetRTTRanges();
    }
    (void)seen;
  });
  base::Time t = base::Time::FromNanos(1000);
  for (int i = 0; i < 20000; i++) {
    r.UpdateRTT(Duration::Nanoseconds(100000001 + (i % 7) * 1000000), Duration(), t);
    t += Ms(1);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(r.GetRTTRanges()[1] + r.GetRTTRanges()[2], 20000u);
}

}  // namespace
}  // namespace quic::congestion
