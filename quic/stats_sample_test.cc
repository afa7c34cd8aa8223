/*
 * Checks the loss ratio on its edge cases, the deltas of one builder over three successive calls,
 * and the registry's handler and interval. The registry lives as long as the process, so the last
 * test relies on no handler having been registered before it and clears its own at the end.
 */
#include "quic/stats_sample.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

// The first two rows differ only in the flag: 5 / 100 against 9 / 90. Rows with a zero divisor
// reach infinity, capped to 1, or NaN, turned into 0.
TEST(StatsSampleTest, LossRatio) {
  const struct {
    uint64_t losses, retrans, tx, txDg;
    bool redundant;
    float want;
  } cases[] = {
      {5, 9, 100, 10, false, 0.05f},
      {5, 9, 100, 10, true, 0.1f},  // 9 / (100 - 10)
      {0, 0, 0, 0, false, 0},       // nothing sent, nothing lost
      {2, 0, 0, 0, false, 1},       // losses counted, nothing sent
      {7, 0, 5, 0, false, 1},       // above 1
      {0, 3, 10, 10, true, 1},      // only datagrams sent
      {0, 0, 10, 10, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(LossRatio(c.losses, c.retrans, c.tx, c.txDg, c.redundant), c.want)
        << c.losses << " " << c.retrans << " " << c.tx << " " << c.txDg << " " << c.redundant;
  }
}

TEST(StatsSampleTest, PathSamplesAreDeltasSinceThePreviousOne) {
  PathSampleBuilder b;
  PathSampleFacts f;
  f.pathID = 3;
  // Datagram and stream figures add up to the totals: 10 + 90 packets, 12000 + 116000 bytes. With
  // no earlier call, the deltas equal the counters.
  f.sent = {.packets = 100, .retransmissions = 9, .losses = 5, .traffics = 128000,
            .datagramPackets = 10, .datagramTraffics = 12000, .streamPackets = 90,
            .streamTraffics = 116000};
  f.received = {.packets = 50, .traffics = 6400, .datagramPackets = 5, .datagramTraffics = 600,
                .streamPackets = 45, .streamTraffics = 5800};
  f.smoothedRTT = base::Duration::Microseconds(45900);
  f.nic = "eth1";
  f.state = 100;
  f.lineType = 2;
  PathSample s = b.Next(f, false);
  EXPECT_EQ(s.PathID, 3);
  EXPECT_EQ(s.TxPackets, 100u);
  EXPECT_EQ(s.TxDgPackets, 10u);
  EXPECT_EQ(s.RxStBytes, 5800u);
  EXPECT_FLOAT_EQ(s.Lost, 0.05f);
  EXPECT_EQ(s.RTT, 45);  // truncated
  EXPECT_EQ(s.Nic, "eth1");

  // Datagram counters stay put, so their delta is 0, while losses go from 5 to 6 over 20 new
  // packets: 1 / 20 = 0.05.
  f.sent.packets += 20;
  f.sent.traffics += 2000;
  f.sent.losses += 1;
  f.received.packets += 7;
  f.received.traffics += 700;
  s = b.Next(f, false);
  EXPECT_EQ(s.TxPackets, 20u);
  EXPECT_EQ(s.TxBytes, 2000u);
  EXPECT_EQ(s.RxPackets, 7u);
  EXPECT_EQ(s.RxBytes, 700u);
  EXPECT_EQ(s.TxDgPackets, 0u);
  EXPECT_FLOAT_EQ(s.Lost, 0.05f);
  EXPECT_EQ(s.TotalTxBytes, 130000u);  // the cumulative counter itself
  EXPECT_EQ(s.TotalRxBytes, 7100u);

  s = b.Next(f, false);  // nothing happened
  EXPECT_EQ(s.TxPackets, 0u);
  EXPECT_EQ(s.Lost, 0);
}

// Needs no lock, since ReportSample calls the handler on the reporting thread, here the test's
// own.
struct SampleRecorder : SampleHandler {
  void ReportSample(Sample s) override { got.push_back(std::move(s)); }
  std::vector<Sample> got;
};

TEST(StatsSampleTest, TheProcessWideHandlerAndPeriod) {
  ReportSample(Sample{});  // no handler yet: dropped
  EXPECT_EQ(SampleReportInterval(), base::kSecond);
  auto r = std::make_shared<SampleRecorder>();
  // An Error tests true when it holds a failure, so EXPECT_TRUE expects a refusal and ASSERT_FALSE
  // a success.
  EXPECT_TRUE(RegisterSampleHandler(r, 0));  // refused, nothing changes
  EXPECT_TRUE(RegisterSampleHandler(r, -3));
  EXPECT_EQ(SampleReportInterval(), base::kSecond);
  ReportSample(Sample{});
  EXPECT_TRUE(r->got.empty());
  ASSERT_FALSE(RegisterSampleHandler(r, 5));
  EXPECT_EQ(SampleReportInterval(), base::Duration::Seconds(5));
  Sample s;
  s.SessionID = 0xabc;
  s.CloseFlag = true;
  ReportSample(s);
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_EQ(r->got[0].SessionID, 0xabcu);
  EXPECT_TRUE(r->got[0].CloseFlag);
  // Puts back the starting state, no handler and 1 s, and releases the registry's reference to the
  // recorder.
  ASSERT_FALSE(RegisterSampleHandler(nullptr, 1));
}

}  // namespace
}  // namespace quic
