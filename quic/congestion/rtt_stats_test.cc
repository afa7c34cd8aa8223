/*
 * Feeds RTTStats hand-picked samples and checks what it derives from them: minimum, smoothed RTT,
 * deviation, jitter, histogram, and a second set of estimates that restarts once a sample interval
 * has passed. Samples go in through UpdateRTT with an acknowledgement delay and a time chosen by
 * the test, so window lengths do not depend on real time. The reference test replays a table of
 * expected values instead, and the last test runs a reader thread beside the updates.
 */
#include "quic/congestion/rtt_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quic::congestion {
namespace {

using base::Duration;

Duration RttMs(int64_t n) { return Duration::Milliseconds(n); }
Duration Us(int64_t n) { return Duration::Microseconds(n); }

TEST(RTTStatsTest, FreshRecord) {
  RTTStats r;
  EXPECT_EQ(r.MinRTT(), Duration());
  EXPECT_EQ(r.SmoothedRTT(), Duration());
  // No measurement yet reads as zero for the minimum and smoothed RTT, but as 60 s for these two.
  EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
  EXPECT_EQ(r.CongestionMinRTT(), Duration::Seconds(60));
}

TEST(RTTStatsTest, FirstAndSecondSample) {
  base::ManualClock clock;
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.UpdateRTT(RttMs(100), RttMs(10), clock.Now());
  EXPECT_EQ(r.MinRTT(), RttMs(100));
  EXPECT_EQ(r.LatestRTT(), RttMs(100));  // 100 - 100 < 10: delay kept
  EXPECT_EQ(r.SmoothedRTT(), RttMs(100));
  EXPECT_EQ(r.MeanDeviation(), RttMs(50));
  EXPECT_EQ(r.Jitter(), Duration());
  EXPECT_EQ(r.GetRTTRanges(), (RTTRanges{0, 1, 0, 0, 0, 0, 0, 0}));

  // The raw 120 ms lies at least 10 ms above the 100 ms minimum, so the delay comes off and 110 ms
  // is used. Deviation is 0.75 x 50 + 0.25 x 10 = 40 ms, smoothed RTT 0.875 x 100 + 0.125 x 110 =
  // 101.25 ms, and jitter 10 ms / 16 = 625 us.
  r.UpdateRTT(RttMs(120), RttMs(10), clock.Now());
  EXPECT_EQ(r.LatestRTT(), RttMs(110));
  EXPECT_EQ(r.MeanDeviation(), RttMs(40));
  EXPECT_EQ(r.SmoothedRTT(), Us(101250));
  EXPECT_EQ(r.Jitter(), Us(625));
  EXPECT_EQ(r.MinRTT(), RttMs(100));
  EXPECT_EQ(r.GetRTTRanges(), (RTTRanges{0, 1, 1, 0, 0, 0, 0, 0}));  // 110 ms in [2]
}

// Upper bounds are inclusive: 50 ms counts in bucket 0 and one nanosecond more in bucket 1.
// Samples past 2 s fall in the last bucket, 7.
TEST(RTTStatsTest, HistogramBounds) {
  struct Case {
    Duration sample;
    int bucket;
  } cases[] = {
      {RttMs(1), 0},
      {RttMs(50), 0},
      {RttMs(50) + Duration::Nanoseconds(1), 1},
      {RttMs(100), 1},
      {RttMs(200), 2},
      {RttMs(300), 3},
      {RttMs(500), 4},
      {RttMs(1000), 5},
      {RttMs(2000), 6},
      {RttMs(2000) + Duration::Nanoseconds(1), 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTTStats::RTTRangeIndex(c.sample), c.bucket) << c.sample.Nanos();
    // A new record per case keeps the counts apart, since some cases share a bucket.
    RTTStats r;
    r.UpdateRTT(c.sample, Duration(), base::Time::FromNanos(1));
    EXPECT_EQ(r.GetRTTRanges()[c.bucket], 1u);
  }
}

TEST(RTTStatsTest, IgnoredSamples) {
  // Zero, negative and infinite samples must leave the estimates as in a new record and produce
  // one log line.
  for (Duration bad : {Duration(), RttMs(-5), Duration::Max()}) {
    RTTStats r;
    std::vector<std::string> lines;
    r.SetDebugLog([&](std::string_view l) { lines.emplace_back(l); });
    r.UpdateRTT(bad, Duration(), base::Time::FromNanos(1));
    EXPECT_EQ(r.MinRTT(), Duration());
    EXPECT_EQ(r.SmoothedRTT(), Duration());
    EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
    EXPECT_EQ(r.GetRTTRanges(), RTTRanges{});
    ASSERT_EQ(lines.size(), 1u);
    // The logged number is in microseconds, so -5 ms prints as -5000.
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
  // From the second sample on, the averages are cut to whole microseconds: 100000999 ns blended
  // with itself becomes 100000000 ns.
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
  r.UpdateRTT(RttMs(80), Duration(), t0);
  EXPECT_EQ(r.LatestSmoothedRTT(), RttMs(80));
  EXPECT_EQ(r.LatestMeanDeviation(), RttMs(30));  // 0.375 x s after a fresh start
  EXPECT_EQ(r.LatestRecordRTT(), RttMs(80));
  EXPECT_EQ(r.CongestionMinRTT(), RttMs(80));
  EXPECT_EQ(r.LatestJitter(), Duration());

  r.UpdateRTT(RttMs(96), Duration(), t0 + Duration::Seconds(1));
  // 0.125 x 96000 + 0.875 x 80000 = 82000; deviation 0.25 x 16000 + 0.75 x 30000 = 26500.
  EXPECT_EQ(r.LatestSmoothedRTT(), RttMs(82));
  EXPECT_EQ(r.LatestMeanDeviation(), Us(26500));
  EXPECT_EQ(r.LatestJitter(), RttMs(1));  // 16 ms / 16
  // Two seconds in, the 3 s window is still open, so the sample count stays 0 and the record keeps
  // the first sample's 80 ms. Blending 82 ms into 82 ms leaves the smoothed value unchanged.
  r.UpdateRTT(RttMs(82), Duration(), t0 + Duration::Seconds(2));
  Duration window = r.LatestSmoothedRTT();
  EXPECT_EQ(window, RttMs(82));
  EXPECT_EQ(r.LatestSampleCount(), 0u);
  EXPECT_EQ(r.LatestRecordRTT(), RttMs(80));

  // At 3.5 s the window is over. The record takes the smoothed value it ended with, 82 ms,
  // although 80 ms was lower. The new window starts from this sample alone, with a deviation of
  // half the sample rather than the 0.375 of a fresh start.
  r.UpdateRTT(RttMs(200), Duration(), t0 + Duration::Milliseconds(3500));
  EXPECT_EQ(r.LatestSampleCount(), 1u);
  EXPECT_EQ(r.LatestRecordRTT(), window);
  EXPECT_EQ(r.LatestSmoothedRTT(), RttMs(200));
  EXPECT_EQ(r.LatestMeanDeviation(), RttMs(100));
  EXPECT_EQ(r.LatestSampleRTT(), Duration());
  EXPECT_EQ(r.LatestSmoothedRTTStart(), t0 + Duration::Milliseconds(3500));
  EXPECT_EQ(r.CongestionMinRTT(), RttMs(80));  // only a fresh start sets it
}

TEST(RTTStatsTest, WindowEndsExactlyAtInterval) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.UpdateRTT(RttMs(80), Duration(), t0);
  // Elapsed time equal to the interval already ends the window.
  r.UpdateRTT(RttMs(90), Duration(), t0 + Duration::Seconds(3));
  EXPECT_EQ(r.LatestSampleCount(), 1u);
}

TEST(RTTStatsTest, ZeroIntervalEndsEveryWindow) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.UpdateRTT(RttMs(80), Duration(), t0);
  EXPECT_EQ(r.LatestSampleCount(), 1u);  // the fresh window ends at once
  EXPECT_EQ(r.LatestRecordRTT(), RttMs(80));
  // With a zero interval the same instant is late enough to end the window. The record takes the
  // finished window's 80 ms, while the smoothed value restarts at 90 ms.
  r.UpdateRTT(RttMs(90), Duration(), t0);
  EXPECT_EQ(r.LatestSampleCount(), 2u);
  EXPECT_EQ(r.LatestRecordRTT(), RttMs(80));
  EXPECT_EQ(r.LatestSmoothedRTT(), RttMs(90));
}

TEST(RTTStatsTest, ConnectionMigration) {
  base::Time t0 = base::Time::FromNanos(1000);
  RTTStats r;
  r.SetLatestRTTSampleInterval(Duration::Seconds(3));
  r.SetMinDelayUntilLost(RttMs(150));
  r.UpdateRTT(RttMs(100), Duration(), t0);
  // Jitter becomes 32 ms / 16 = 2 ms, a nonzero value whose survival can be checked after the
  // migration.
  r.UpdateRTT(RttMs(132), Duration(), t0 + RttMs(10));
  Duration jitter = r.Jitter();
  ASSERT_EQ(jitter, RttMs(2));
  r.OnConnectionMigration();
  EXPECT_EQ(r.MinRTT(), Duration());
  EXPECT_EQ(r.SmoothedRTT(), Duration());
  EXPECT_EQ(r.LatestRTT(), Duration());
  EXPECT_EQ(r.MeanDeviation(), Duration());
  EXPECT_EQ(r.LatestSmoothedRTT(), Duration());
  EXPECT_EQ(r.LatestRecordRTT(), Duration::Seconds(60));
  EXPECT_EQ(r.CongestionMinRTT(), Duration::Seconds(60));
  // Jitter, the configured values and the histogram outlive the migration; the 100 ms sample still
  // counts in bucket 1.
  EXPECT_EQ(r.Jitter(), jitter);
  EXPECT_EQ(r.LatestSampleInterval(), Duration::Seconds(3));
  EXPECT_EQ(r.MinDelayUntilLost(), RttMs(150));
  EXPECT_EQ(r.GetRTTRanges()[1], 1u);
  // The next sample starts over as a first one.
  r.UpdateRTT(RttMs(40), Duration(), t0 + RttMs(20));
  // Exactly 40 ms shows that nothing of the old path was blended in, and the deviation is again
  // half the sample.
  EXPECT_EQ(r.SmoothedRTT(), RttMs(40));
  EXPECT_EQ(r.MeanDeviation(), RttMs(20));
  EXPECT_EQ(r.LatestRecordRTT(), RttMs(40));
  EXPECT_EQ(r.CongestionMinRTT(), RttMs(40));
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
    // One record carries its state from row to row, so a wrong step could throw off the rows after
    // it; the assertions stop at the first mismatch.
    ASSERT_EQ(r.MinRTT().Nanos(), row.min_rtt) << "row " << i;
    ASSERT_EQ(r.SmoothedRTT().Nanos(), row.srtt) << "row " << i;
    ASSERT_EQ(r.MeanDeviation().Nanos(), row.rttvar) << "row " << i;
    t += RttMs(10);
    i++;
  }
  // Catches a table that is cut short or empty, which the loop alone would pass.
  EXPECT_EQ(i, 400);
}

TEST(RTTStatsTest, ReadersOnOtherThreadsSeeWholeValues) {
  RTTStats r;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t seen = 0;
    for (int i = 0; i < 200000 && !done.load(); i++) {
      int64_t v = r.SmoothedRTT().Nanos();
      // The smoothed RTT is zero before the first update, 100000001 ns right after it, and whole
      // microseconds from then on. Another remainder would be a value that no update stored.
      EXPECT_EQ(v % 1000 == 0 || v == 100000001, true);
      seen += v != 0;
      (void)r.GetRTTRanges();
    }
    (void)seen;
  });
  base::Time t = base::Time::FromNanos(1000);
  for (int i = 0; i < 20000; i++) {
    r.UpdateRTT(Duration::Nanoseconds(100000001 + (i % 7) * 1000000), Duration(), t);
    t += RttMs(1);
  }
  done.store(true);
  reader.join();
  // Samples run from 100000001 to 106000001 ns, just past the 100 ms bound, and the counts must
  // add up to the 20000 updates.
  EXPECT_EQ(r.GetRTTRanges()[1] + r.GetRTTRanges()[2], 20000u);
}

}  // namespace
}  // namespace quic::congestion
