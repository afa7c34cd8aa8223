/*
 * Checks the aggregation as a pure function on hand-made tables, then the intake with its queue
 * and consumer. The aggregation tests need no thread. The intake test delays the consumer, so that
 * the queue fills to an exact count before anything is taken out.
 */
#include "mpcore/localgrpc/sample_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log_capture.h"

namespace corvane::localgrpc {
namespace {

quic::PathSample intakePath(uint8_t id, std::string nic, int64_t state, uint64_t tx, float lost) {
  quic::PathSample p;
  p.PathID = id;
  p.Nic = std::move(nic);
  p.State = state;
  p.TxPackets = tx;
  p.Lost = lost;
  return p;
}

// Paths are keyed by PathID, so two paths given the same ID collapse into the later one.
quic::Sample intakeSample(uint64_t sid, std::vector<quic::PathSample> paths, bool closed = false) {
  quic::Sample s;
  s.SessionID = sid;
  s.CloseFlag = closed;
  for (auto& p : paths) s.PathSamples[p.PathID] = p;
  return s;
}

TEST(AggregatePathFlowStatistics, LossWeightedBySentPacketsAcrossSessions) {
  // Two counted paths of one interface in two sessions: 100 sent at 0.1 and 300 at 0.5.
  auto a = intakePath(1, "eth0", 100, 100, 0.1f);
  a.RTT = 30;
  a.RxPackets = 7;
  a.RxBytes = 1000000;
  // State 60 is exactly the threshold and still counts, since only lower states are skipped.
  auto b = intakePath(2, "eth0", 60, 300, 0.5f);
  b.RTT = 45;
  b.RxBytes = 500000;
  b.TxBytes = 300000;
  std::unordered_map<uint64_t, quic::Sample> table{{1, intakeSample(1, {a})},
                                                   {2, intakeSample(2, {b})}};
  auto out = AggregatePathFlowStatistics(table, 3);
  ASSERT_EQ(out.size(), 1u);
  const PathFlowStat& s = out.at("eth0");
  EXPECT_EQ(s.Nic, "eth0");
  EXPECT_EQ(s.TxPackets, 400u);
  EXPECT_EQ(s.RxPackets, 7u);
  // Loss is compared with a tolerance because 0.1 and 0.5 are weighted in 32-bit floats; the rates
  // below are exact, as 12000000 and 2400000 both fit a float without rounding.
  EXPECT_FLOAT_EQ(s.Lost, 0.4f);
  EXPECT_EQ(s.Rtt, 45);
  EXPECT_EQ(s.State, 100);
  EXPECT_EQ(s.RxBytes, 1500000u);
  EXPECT_EQ(s.RxRate, 4000000.0f);  // 1500000 B * 8 / 3 s
  EXPECT_EQ(s.TxRate, 800000.0f);
}

TEST(AggregatePathFlowStatistics, UncountedClosedAndUnnamedPaths) {
  struct Case {
    const char* name;
    quic::Sample sample;
    std::string key;
    PathFlowStat want;
  };
  auto counted = intakePath(1, "", 100, 50, 0.2f);
  counted.TotalRxBytes = 11;
  counted.TotalTxBytes = 22;
  counted.RxBytes = 5;
  auto weak = intakePath(1, "wlan0", 30, 50, 0.2f);
  weak.TotalRxBytes = 99;
  // Carries packets, loss, RTT and received bytes on purpose: each must be missing from the
  // expected row, while the totals of 11 and 22 must remain.
  auto closing = intakePath(1, "eth1", 60, 50, 0.2f);
  closing.TotalRxBytes = 11;
  closing.TotalTxBytes = 22;
  closing.RTT = 80;
  closing.RxBytes = 5;
  const Case cases[] = {
      // No name: counted under "default".
      {"unnamed", intakeSample(1, {counted}), "default",
       {"default", 0, 50, 5, 0, 0.2f, 0, 11, 22, 40.0f / 3.0f, 0, 100}},
      // Below 60: listed, nothing counted, state stays -2.
      {"weak", intakeSample(1, {weak}), "wlan0", {"wlan0", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2}},
      // Closed session: only totals and state.
      {"closed", intakeSample(1, {closing}, true), "eth1",
       {"eth1", 0, 0, 0, 0, 0, 0, 11, 22, 0, 0, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = AggregatePathFlowStatistics({{1, c.sample}}, 3);
    ASSERT_EQ(out.count(c.key), 1u);
    const PathFlowStat& s = out.at(c.key);
    // Comparing the formatted records covers every field at once and prints both in full on a
    // mismatch.
    EXPECT_EQ(base::Sprintf("%+v", s), base::Sprintf("%+v", c.want));
  }
}

TEST(SampleIntake, IgnoresEmptySamplesAndDropsPastTheQueue) {
  base::LogCapture logs(base::LogLevel::kWarning);
  SampleIntake intake(3, /*startConsumer=*/false);
  // Neither refused sample may take a queue slot or log a warning: exactly kQueueSize sends must
  // succeed afterwards, and the only warning is the one for session 9.
  EXPECT_FALSE(intake.ReportSample(intakeSample(0, {intakePath(1, "eth0", 100, 1, 0)})));
  EXPECT_FALSE(intake.ReportSample(intakeSample(5, {})));
  for (size_t i = 0; i < SampleIntake::kQueueSize; ++i) {
    ASSERT_TRUE(intake.ReportSample(intakeSample(1 + i % 3, {intakePath(1, "eth0", 100, 1, 0)})));
  }
  EXPECT_FALSE(intake.ReportSample(intakeSample(9, {intakePath(1, "eth0", 100, 1, 0)})));
  auto warnings = logs.Messages(base::LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "sample channel is full, drop sample: 9");

  // The consumer keeps the last sample per session: three sessions, one path each.
  intake.StartConsumer();
  // Polls for up to 2000 times 5 ms, about 10 seconds, and stops as soon as the consumer has
  // stored all 1000 samples.
  for (int i = 0; i < 2000 && intake.Stored() < SampleIntake::kQueueSize; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(intake.Stored(), SampleIntake::kQueueSize);
  // The samples cycle through sessions 1, 2 and 3 with one sent packet each, so keeping the last
  // per session gives 3; adding them all up would give 1000.
  EXPECT_EQ(intake.GetPathFlowStatistics().at("eth0").TxPackets, 3u);
}

}  // namespace
}  // namespace corvane::localgrpc
