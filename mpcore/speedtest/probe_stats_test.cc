/*
 * Checks the probe arithmetic first on small hand-worked series, then on random series compared
 * with a Python program. MakeWindow and OurLine feed the same samples to the window calculations
 * and the running totals, so both can be checked from one list. Other tests cover the size limits
 * of the median and the window, and how the observers count lost and late probes.
 */
#include "mpcore/speedtest/probe_stats.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mpcore/speedtest/observers.h"
#include "quic/test_tools/oracle.h"

namespace corvane::speedtest {
namespace {

using base::Duration;
using quic::test_tools::OracleKind;

constexpr Duration StatsMs(int64_t n) { return Duration::Milliseconds(n); }
constexpr Duration kTimeout2s = Duration::Seconds(2);

// The time stays at its default because the window calculations read only the RTT and the lost
// flag.
RecordWindow MakeWindow(const std::vector<std::pair<Duration, bool>>& v) {
  RecordWindow w;
  for (const auto& [rtt, lost] : v) w.Push({base::WallTime(), rtt, lost});
  return w;
}

TEST(ProbeStatsTest, WorkedTotals) {
  MsgTotalStats t;
  UpdateMetricStats(t, StatsMs(100), kTimeout2s);
  UpdateMetricStats(t, StatsMs(120), kTimeout2s);
  // The first sample seeds SRTT 100 ms and Mdev 50 ms; the second gives 87.5 + 15 = 102.5 ms and
  // 37.5 + 5 = 42.5 ms.
  EXPECT_EQ(t.Summary.SRTT, Duration::Microseconds(102500));
  EXPECT_EQ(t.Summary.MdevRTT, Duration::Microseconds(42500));
  EXPECT_EQ(t.Summary.AvgRTT, StatsMs(110));
  EXPECT_EQ(t.Summary.MedianRTT, StatsMs(110));
  EXPECT_EQ(t.Summary.Rx, 2u);
  // A lost probe enters the totals with the time-out as its RTT, so it raises the average, the
  // maximum and the smoothed values but not Rx.
  UpdateMetricStats(t, kTimeout2s, kTimeout2s, true);
  // 0.875 * 102500 + 0.125 * 2000000 is 339687.5 us, and the cast drops the half.
  EXPECT_EQ(t.Summary.SRTT, Duration::Microseconds(339687));
  EXPECT_EQ(t.Summary.MdevRTT, Duration::Microseconds(506250));
  EXPECT_EQ(t.Summary.LossRate, 1.0 / 3);
  // The average divides by Tx, the loss included: (100 + 120 + 2000) / 3 = 740 ms.
  EXPECT_EQ(t.Summary.AvgRTT, StatsMs(740));
  EXPECT_EQ(t.Summary.MedianRTT, StatsMs(120));
  EXPECT_EQ(t.Summary.Tx, 3u);
  EXPECT_EQ(t.Summary.Rx, 2u);
  EXPECT_EQ(t.Summary.MinRTT, StatsMs(100));
  EXPECT_EQ(t.Summary.MaxRTT, kTimeout2s);
  EXPECT_EQ(base::Sprintf("%v %v", t.Summary.SRTT, t.Summary.MdevRTT), "339.687ms 506.25ms");

  MsgTotalStats first;
  // An RTT with odd nanoseconds shows that the first sample is stored uncut, with half of it,
  // rounded down, as Mdev. From the second sample on, SmoothRTT leaves whole microseconds.
  UpdateMetricStats(first, Duration::Nanoseconds(123456789), kTimeout2s);
  EXPECT_EQ(first.Summary.SRTT, Duration::Nanoseconds(123456789));
  EXPECT_EQ(first.Summary.MdevRTT, Duration::Nanoseconds(61728394));
  UpdateMetricStats(first, Duration::Nanoseconds(100000999), kTimeout2s);
  EXPECT_EQ(first.Summary.SRTT.Nanos() % 1000, 0);
  EXPECT_EQ(first.Summary.MdevRTT.Nanos() % 1000, 0);
  EXPECT_EQ(ConvertSummaryStats(t.Summary).Srtt, 339);
  EXPECT_EQ(ConvertSummaryStats(t.Summary).MdevRTT, 506);
}

TEST(ProbeStatsTest, WindowFigures) {
  PhyMetricParams p = CalcPhyMetricParams(MakeWindow({{StatsMs(100), false},
                                                      {kTimeout2s, true},
                                                      {StatsMs(120), false},
                                                      {StatsMs(110), false}}),
                                          kTimeout2s);
  // The lost 2 s entry is left out of the average, (100 + 120 + 110) / 3, but counts in the loss
  // rate, 1 of 4.
  EXPECT_EQ(p.AvgRTT, StatsMs(110));
  EXPECT_EQ(p.LossRate, 0.25);
  EXPECT_EQ(p.JitterRTT, StatsMs(15));
  EXPECT_EQ(CalcPhyMetricParams(RecordWindow(), kTimeout2s), PhyMetricParams());

  // The deviation is that of the whole population, divided by n: both samples lie 10 ms from the
  // mean, so the result is 10 ms. Dividing by n - 1 would give about 14.1 ms.
  MeanSdev s = CalcSdevRTT(MakeWindow({{StatsMs(100), false}, {StatsMs(120), false}}));
  EXPECT_EQ(s.Mean, StatsMs(110));
  EXPECT_EQ(s.Sdev, StatsMs(10));
  EXPECT_EQ(CalcSdevRTT(RecordWindow()).Mean, Duration());
  EXPECT_EQ(CalcSdevRTT(MakeWindow({{StatsMs(7), false}})).Sdev, Duration());
  EXPECT_EQ(CalcSdevRTT(MakeWindow({{StatsMs(7), false}})).Mean, StatsMs(7));
  // RTTs whose squares overflow int64.
  EXPECT_EQ(
      CalcSdevRTT(MakeWindow({{Duration::Seconds(3), false}, {Duration::Seconds(9), false}})).Sdev,
      Duration::Seconds(3));
  // A late reply (above the time-out, not lost) counts as lost in the window figures.
  EXPECT_EQ(CalcLossRate(MakeWindow({{StatsMs(2500), false}, {StatsMs(10), false}}), kTimeout2s),
            0.5);
  EXPECT_EQ(CalcLossRate(RecordWindow(), kTimeout2s), 0);
}

TEST(ProbeStatsTest, MedianExamplesAndCap) {
  Median m;
  EXPECT_EQ(m.Get(), Duration());
  for (int v : {5, 1, 3}) m.Add(Duration::Nanoseconds(v));
  EXPECT_EQ(m.Get(), Duration::Nanoseconds(3));
  m.Add(Duration::Nanoseconds(8));
  // With an even count the median is the mean of the two middle values: 1, 3, 5, 8 gives (3 + 5) /
  // 2 = 4.
  EXPECT_EQ(m.Get(), Duration::Nanoseconds(4));
  EXPECT_EQ(m.DumpStats(), "count 4 maxHeap 2 minHeap 2");

  // Past the cap the memory stays bounded and the median stays close.
  Median big;
  // The fixed seed repeats the same generator sequence on each run, so the tolerance below does
  // not meet new random input every time.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> d(0, 1000000);
  const size_t n = Median::kMaxSamples * 3 + 17;
  for (size_t i = 0; i < n; ++i) big.Add(Duration::Nanoseconds(d(rng)));
  // Held is limited by the cap, while Count still covers every sample added. The median of a
  // uniform range up to 1000000 is near 500000, and an error of 1% of the range is accepted.
  EXPECT_LE(big.Held(), Median::kMaxSamples);
  EXPECT_EQ(big.Count(), static_cast<int64_t>(n));
  EXPECT_NEAR(static_cast<double>(big.Get().Nanos()), 500000.0, 10000.0);
}

TEST(ProbeStatsTest, WindowIsCapped) {
  RecordWindow w;
  for (size_t i = 0; i < RecordWindow::kMaxEntries + 10; ++i) {
    w.Push({base::WallTime(), Duration::Nanoseconds(static_cast<int64_t>(i)), false});
  }
  EXPECT_EQ(w.size(), RecordWindow::kMaxEntries);
  // Each RTT equals its push index, so ten pushes past the cap must have dropped entries 0 to 9
  // and left 10 in front.
  EXPECT_EQ(w[0].RTT, Duration::Nanoseconds(10));
}

// A lost probe of another checker's path, recorded with a shorter time-out, is still a loss.
TEST(ObserversTest, LostFlagCountsWhateverTheTimeout) {
  MsgCheckConfig cfg;
  cfg.DetectTimeout = kTimeout2s;
  cfg.MaxDetectRTT = StatsMs(400);
  PhyObserver phy = NewPhyObserver(cfg);
  phy.HandleEvent(StatsMs(50), false, base::WallTime());
  phy.HandleEvent(StatsMs(500), true, base::WallTime());
  // The loss is expected to set RxCount back to 0 although one reply came before it, while the Rx
  // of the totals keeps that reply. The 500 ms RTT is far below the 2 s time-out, so only the flag
  // can mark the loss.
  EXPECT_EQ(phy.LossCount, 1u);
  EXPECT_EQ(phy.RxCount, 0u);
  EXPECT_EQ(phy.TotalStats.Summary.Rx, 1u);
  EXPECT_EQ(CalcLossRate(phy.PrimaryWndCheck, kTimeout2s), 0.5);
  // A late reply is no loss for the counters.
  phy.HandleEvent(StatsMs(2500), false, base::WallTime());
  EXPECT_EQ(phy.LossCount, 0u);
  EXPECT_EQ(phy.RxCount, 1u);
  EXPECT_EQ(phy.OverMaxRTTCount, 1u);
  // The totals do not count the 2.5 s reply as received, since it is not below the 2 s time-out,
  // so Rx stays at 1.
  EXPECT_EQ(phy.TotalStats.Summary.Rx, 1u);

  AccObserver acc = NewAccObserver(cfg, DisableAccConfig());
  acc.HandleEvent(StatsMs(500), false, base::WallTime());
  acc.HandleEvent(StatsMs(500), true, base::WallTime());
  EXPECT_EQ(acc.LossCount, 1u);
  EXPECT_EQ(acc.OverMaxRTTCount, 1u);  // a loss leaves it alone
  // An empty primary window keeps the previous average and report data.
  EXPECT_FALSE(acc.ReportPrimaryWndData.has_value());
  // The first call averages both 500 ms samples, the lost one included. The second call must give
  // the same answer without new samples.
  EXPECT_EQ(acc.GetPrimaryWndAvgRTT(), StatsMs(500));
  EXPECT_EQ(acc.GetPrimaryWndAvgRTT(), StatsMs(500));
  EXPECT_EQ(acc.ReportPrimaryWndData->size(), 2u);
  PhyObserver empty = NewPhyObserver(cfg);
  EXPECT_EQ(empty.GetPrimaryWndAvgRTT(), Duration());
  // After the call the report data must be present even though no sample ever arrived.
  EXPECT_TRUE(empty.ReportPrimaryWndData.has_value());
}

// The order of the fields and the closing bar must match what the Python program prints, as the
// lines are compared as text. %.17g writes enough digits to tell any two different doubles apart.
std::string OurLine(Duration timeout, const std::vector<std::pair<Duration, bool>>& samples) {
  MsgTotalStats t;
  for (const auto& [rtt, lost] : samples) UpdateMetricStats(t, rtt, timeout, lost);
  const MsgSummaryStats& s = t.Summary;
  RecordWindow w = MakeWindow(samples);
  MeanSdev sd = CalcSdevRTT(w);
  PhyMetricParams p = CalcPhyMetricParams(w, timeout);
  return base::Sprintf("%d %d %.17g %d %d %d %d %d %d | %d %d %d %.17g | %d %.17g %d %d %d |", s.Tx,
                       s.Rx, s.LossRate, s.MinRTT.Nanos(), s.MaxRTT.Nanos(), s.AvgRTT.Nanos(),
                       s.SRTT.Nanos(), s.MdevRTT.Nanos(), s.MedianRTT.Nanos(),
                       CalcAvgRTT(w).Nanos(), sd.Mean.Nanos(), sd.Sdev.Nanos(),
                       CalcLossRate(w, timeout), p.AvgRTT.Nanos(), p.LossRate, p.JitterRTT.Nanos(),
                       p.SRTT.Nanos(), p.MdevRTT.Nanos());
}

// Random series, with values that are not whole microseconds, against Python.
TEST(ProbeStatsTest, RandomSeriesMatchPython) {
  REQUIRE_ORACLE(OracleKind::kPython);
  std::mt19937_64 rng(20261217);
  std::string input;
  std::vector<std::string> ours;
  std::vector<int64_t> sdevs;
  for (int k = 0; k < 200; ++k) {
    const Duration timeout = StatsMs(std::uniform_int_distribution<int>(200, 3000)(rng));
    const int n = std::uniform_int_distribution<int>(1, 120)(rng);
    std::vector<std::pair<Duration, bool>> samples;
    std::ostringstream line;
    line << timeout.Nanos();
    for (int i = 0; i < n; ++i) {
      bool lost = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
      // A lost probe gets the time-out as its RTT. Others range up to 5/4 of it, so about a fifth
      // of the replies come late: with a 2 s time-out, those from 2 s to 2.5 s.
      int64_t v = lost ? timeout.Nanos()
                       : std::uniform_int_distribution<int64_t>(1, timeout.Nanos() * 5 / 4)(rng);
      samples.emplace_back(Duration::Nanoseconds(v), lost);
      line << ' ' << v << (lost ? "L" : "");
    }
    input += line.str() + "\n";
    ours.push_back(OurLine(timeout, samples));
    sdevs.push_back(CalcSdevRTT(MakeWindow(samples)).Sdev.Nanos());
  }
  quic::test_tools::ProcessOptions o;
  o.input = input;
  auto py = quic::test_tools::RunPython("tests/metrics/probe_stats_oracle.py", {}, o);
  ASSERT_TRUE(py.ok()) << py.err;
  auto lines = py.Lines();
  // The loop below indexes both lists together, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(lines.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    // The last bar closes the part that must match exactly, and the exact deviation follows it.
    // For "... 12 | 345", cut + 1 characters keep "... 12 |" and the number starts at cut + 2.
    size_t cut = lines[i].rfind("| ");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(ours[i], lines[i].substr(0, cut + 1)) << "series " << i;
    // The deviation from a truncated mean is within a nanosecond of the exact one.
    int64_t pstdev = std::stoll(lines[i].substr(cut + 2));
    EXPECT_LE(std::llabs(sdevs[i] - pstdev), 1) << "series " << i;
  }
}

}  // namespace
}  // namespace corvane::speedtest
