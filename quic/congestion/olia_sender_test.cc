/*
 * Checks the linked window growth of senders that share one OliaGroup, against tabulated and
 * hand-worked numbers. A Connection builds one sender per table row, gives it a single RTT sample
 * and then overwrites its window and loss history, so that an ACK on one path changes its counter
 * by a predictable amount. The Ack helper adds no bytes, which leaves the loss history fixed
 * however often it is called. Later tests cover loss, timeout, path replacement, the outer gain,
 * the wide ratio comparison and concurrent use.
 */
#include "quic/congestion/olia_sender.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quic::congestion {
namespace {

using base::Duration;

// Starting state of one path: the window in packets, the smoothed RTT in nanoseconds and the loss
// counters in bytes.
struct PathRow {
  uint64_t cwnd;
  int64_t srtt_ns;
  uint64_t loss1, loss2, loss3;
};
// One reference row. `acking` indexes `paths`, and `increase` is the expected counter change in
// 1/1024 packet; with `exact` false the counter may also end one unit lower.
struct Case {
  const char* name;
  int acking;
  std::vector<PathRow> paths;
  int64_t increase;
  bool exact;
};

struct Connection {
  // Declared first and so destroyed last, because the senders are handed the clock by reference.
  base::ManualClock clock;
  std::shared_ptr<OliaGroup> group = std::make_shared<OliaGroup>();
  std::vector<std::shared_ptr<RTTStats>> rtts;
  std::vector<std::shared_ptr<OliaSender>> senders;

  explicit Connection(const std::vector<PathRow>& paths) {
    for (size_t i = 0; i < paths.size(); i++) {
      auto rtt = std::make_shared<RTTStats>();
      // A first sample with no ack delay becomes the smoothed RTT unchanged. A second one would
      // pass through the float32 smoothing and blur the table's value.
      rtt->UpdateRTT(Duration::Nanoseconds(paths[i].srtt_ns), Duration(), clock.Now());
      auto s = NewOliaSender(group, static_cast<protocol::PathID>(i), clock, rtt, 32, 2500, 0);
      // A threshold of 1 is not above any window used here, so the sender starts in congestion
      // avoidance, where the linked increase applies.
      s->SetStateForTest(paths[i].cwnd, 1, paths[i].loss1, paths[i].loss2, paths[i].loss3);
      rtts.push_back(rtt);
      senders.push_back(s);
    }
  }
  // One window-limited ACK outside recovery of zero new bytes on path i.
  void Ack(size_t i) {
    // Passing the whole window as bytes in flight makes the ACK count as window-limited, and zero
    // acked bytes keep loss3 as the row set it.
    OliaSender& s = *senders[i];
    s.OnPacketAcked(1, 0, s.GetCongestionWindow());
  }
};

// Each ACK's counter change equals the paper's per-ACK increase, evaluated exactly
// (testdata/olia_reference.py). The "1 +" of the rate sum keeps the counter a hair below
// the exact value, so series of random cases may land one unit lower.
TEST(OliaSenderTest, PerAckIncreaseMatchesPaper) {
  static const Case cases[] = {
#include "quic/congestion/testdata/olia_reference.inc"
  };
  int exact = 0;
  for (const Case& c : cases) {
    Connection conn(c.paths);
    conn.Ack(static_cast<size_t>(c.acking));
    Olia o = conn.senders[c.acking]->OliaState();
    // A window step sets the counter back to 0 and would hide the increase, so the window must not
    // have moved.
    ASSERT_EQ(conn.senders[c.acking]->CongestionWindowPackets(), c.paths[c.acking].cwnd) << c.name;
    if (c.exact) {
      EXPECT_EQ(o.sndCwndCnt, c.increase) << c.name;
    } else {
      EXPECT_LE(o.sndCwndCnt, c.increase) << c.name;
      EXPECT_GE(o.sndCwndCnt, c.increase - 1) << c.name;
    }
    // Counts the rows that hit the reference value, so that a general drift to one unit low fails
    // even though single rows tolerate it.
    exact += o.sndCwndCnt == c.increase;
  }
  EXPECT_GE(exact, 60);  // of 67
}

TEST(OliaSenderTest, TwoPathsEpsilonsAndSteps) {
  const std::vector<PathRow> ab = {{40, 100000000, 0, 10000, 20000},
                                   {20, 50000000, 0, 10000, 20000}};
  Connection conn(ab);
  conn.Ack(1);
  Olia a = conn.senders[0]->OliaState(), b = conn.senders[1]->OliaState();
  // Both paths have 10000 bytes between losses, so B's shorter RTT makes it the best path. A has
  // the largest window and pays: -1/2 for A, +1/2 for B, the 2 being the number of paths.
  EXPECT_EQ(a.epsilonNum, -1);
  EXPECT_EQ(a.epsilonDen, 2u);
  EXPECT_EQ(b.epsilonNum, 1);
  EXPECT_EQ(b.epsilonDen, 2u);
  // The rate sum is 40/0.1 + 20/0.05 = 800. B gets (20/0.05^2)/800^2 + (1/2)/20 = 0.0125 + 0.025 =
  // 0.0375 packet, and 0.0375 x 1024 = 38.4 is cut to 38.
  EXPECT_EQ(b.sndCwndCnt, 38);
  // B gains one packet on the 27th ACK (27 x 38 = 1026).
  for (int i = 2; i <= 26; i++) conn.Ack(1);
  EXPECT_EQ(conn.senders[1]->CongestionWindowPackets(), 20u);
  conn.Ack(1);
  EXPECT_EQ(conn.senders[1]->CongestionWindowPackets(), 21u);
  EXPECT_EQ(conn.senders[1]->OliaState().sndCwndCnt, 0);

  // A loses one packet every 171 ACKs (171 x 6 = 1026).
  Connection conn2(ab);
  // A gets (40/0.1^2)/800^2 - (1/2)/40 = -0.00625 packet, or -6.4/1024, which is cut toward zero
  // to -6.
  for (int i = 1; i <= 170; i++) conn2.Ack(0);
  EXPECT_EQ(conn2.senders[0]->CongestionWindowPackets(), 40u);
  EXPECT_EQ(conn2.senders[0]->OliaState().sndCwndCnt, -1020);
  conn2.Ack(0);
  EXPECT_EQ(conn2.senders[0]->CongestionWindowPackets(), 39u);
}

TEST(OliaSenderTest, SinglePathGrowsAboutOnePacketPerWindow) {
  Connection conn({{10, 50000000, 0, 0, 5000}});
  for (int i = 0; i < 10; i++) conn.Ack(0);  // 10 x 102 = 1020
  EXPECT_EQ(conn.senders[0]->CongestionWindowPackets(), 10u);
  Olia o = conn.senders[0]->OliaState();
  // A lone path is both the best and the one with the largest window, so nothing is shifted and
  // epsilon stays 0/1.
  EXPECT_EQ(o.epsilonNum, 0);
  EXPECT_EQ(o.epsilonDen, 1u);
  conn.Ack(0);
  EXPECT_EQ(conn.senders[0]->CongestionWindowPackets(), 11u);
}

TEST(OliaSenderTest, EqualRatiosBothCountAsBest) {
  // Neither at the largest window, same bytes per RTT^2: both are best paths.
  Connection conn(
      {{50, 100000000, 0, 0, 4000}, {20, 100000000, 0, 0, 4000}, {30, 100000000, 0, 0, 4000}});
  // One ACK is enough to check all three paths, since it recomputes the epsilons of the whole
  // group and not just of the acking sender.
  conn.Ack(1);
  EXPECT_EQ(conn.senders[1]->OliaState().epsilonNum, 1);
  EXPECT_EQ(conn.senders[1]->OliaState().epsilonDen, 6u);  // 3 paths x 2 best
  EXPECT_EQ(conn.senders[2]->OliaState().epsilonDen, 6u);
  // Path 0 alone has the largest window, so it carries the full -1/3 that the other two share as
  // +1/6 each.
  EXPECT_EQ(conn.senders[0]->OliaState().epsilonNum, -1);
  EXPECT_EQ(conn.senders[0]->OliaState().epsilonDen, 3u);
}

TEST(OliaSenderTest, ClosedPathKeepsTakingPart) {
  const std::vector<PathRow> ab = {{40, 100000000, 0, 10000, 20000},
                                   {20, 50000000, 0, 10000, 20000}};
  Connection conn(ab);
  std::weak_ptr<OliaSender> closed = conn.senders[0];
  conn.senders[0].reset();  // the path is gone; the group still holds its sender
  ASSERT_FALSE(closed.expired());
  conn.Ack(1);
  EXPECT_EQ(conn.senders[1]->OliaState().sndCwndCnt, 38);
  // A path made again under the same ID replaces the entry.
  auto rtt = std::make_shared<RTTStats>();
  auto fresh = NewOliaSender(conn.group, 0, conn.clock, rtt, 32, 2500, 0);
  // The group held the last strong reference to the old sender, so replacing the entry destroys
  // it.
  EXPECT_TRUE(closed.expired());
  EXPECT_EQ(conn.group->Size(), 2u);
  EXPECT_EQ(conn.group->Get(0), fresh);
}

TEST(OliaSenderTest, CounterStepsAtExactlyMinus1023) {
  // A at the largest window loses 33/1024 packet per ACK: after 31 ACKs exactly -1023.
  Connection conn({{15, 100000000, 0, 1000, 2000}, {14, 10000000, 0, 1000, 2000}});
  // The rate sum is 15/0.1 + 14/0.01 = 1550, so A gets 1500/1550^2 - (1/2)/15 = -0.0327 packet,
  // about -33.5/1024, cut to -33.
  for (int i = 0; i < 30; i++) conn.Ack(0);
  EXPECT_EQ(conn.senders[0]->OliaState().sndCwndCnt, -990);
  EXPECT_EQ(conn.senders[0]->CongestionWindowPackets(), 15u);
  conn.Ack(0);
  EXPECT_EQ(conn.senders[0]->CongestionWindowPackets(), 14u);
  EXPECT_EQ(conn.senders[0]->OliaState().sndCwndCnt, 0);
}

TEST(OliaSenderTest, WindowOfOneSinglePath) {
  // 1024 x 1024^2 / 1025^2 = 1022 per ACK: the second ACK steps the window up.
  Connection up({{1, 50000000, 0, 0, 0}});
  up.Ack(0);
  EXPECT_EQ(up.senders[0]->OliaState().sndCwndCnt, 1022);
  EXPECT_EQ(up.senders[0]->CongestionWindowPackets(), 1u);
  up.Ack(0);
  EXPECT_EQ(up.senders[0]->CongestionWindowPackets(), 2u);
}

TEST(OliaSenderTest, LossRtoAndDebugText) {
  Connection conn({{100, 50000000, 0, 1000, 9000}});
  OliaSender& s = *conn.senders[0];
  // Packet 5 has to be sent before the loss, because the cut records the largest packet number
  // sent so far as the end of the recovery period.
  s.OnPacketSent(conn.clock.Now(), 0, 5, kDefaultTCPMSS, true);
  s.OnPacketLost(5, kDefaultTCPMSS, 0);
  Olia o = s.OliaState();
  // A loss shifts the history: the old loss2 becomes loss1 and the running loss3 becomes loss2,
  // while loss3 itself stays at 9000.
  EXPECT_EQ(o.loss1, 1000u);
  EXPECT_EQ(o.loss2, 9000u);
  EXPECT_EQ(s.CongestionWindowPackets(), 85u);
  EXPECT_EQ(s.SlowstartThreshold(), 85u);
  EXPECT_EQ(s.LargestSentAtLastCutback(), 5u);
  // Recovery lasts until a packet sent after the cut is acknowledged: a loss inside it does
  // not cut again, and bytes acknowledged in it do not count as bytes between losses.
  s.OnPacketAcked(3, 1000, 0);
  EXPECT_TRUE(s.InRecovery());
  EXPECT_EQ(s.OliaState().loss3, 9000u);
  s.OnPacketLost(4, kDefaultTCPMSS, 0);
  EXPECT_EQ(s.CongestionWindowPackets(), 85u);
  // Packet 6 lies beyond the recorded 5, so this ACK ends recovery first and its 1000 bytes then
  // count: 9000 + 1000.
  s.OnPacketAcked(6, 1000, 0);
  EXPECT_FALSE(s.InRecovery());
  EXPECT_EQ(s.OliaState().loss3, 10000u);
  s.OnRetransmissionTimeout(true);
  o = s.OliaState();
  EXPECT_EQ(o.loss1 + o.loss2 + o.loss3, 0u);
  EXPECT_EQ(o.epsilonDen, 1u);
  EXPECT_EQ(s.CongestionWindowPackets(), 2u);
  // Half of the 85-packet window before the timeout, rounded down.
  EXPECT_EQ(s.SlowstartThreshold(), 42u);
  EXPECT_EQ(s.GetCongestionInfo(),
            "olia:(bw:0.58Mbps,srtt:50ms,ssthresh:42,cwnd:2,inSlowStart:true,inRecovery:false,"
            "outerGain:1280)");
}

TEST(OliaSenderTest, RtoResetsOnlyItsOwnPath) {
  Connection conn({{40, 100000000, 0, 10000, 20000}, {20, 50000000, 0, 10000, 20000}});
  // Only sender 0 is reset. Its peer's history must survive, as it still feeds the shared
  // computation.
  conn.senders[0]->OnRetransmissionTimeout(true);
  EXPECT_EQ(conn.senders[0]->OliaState().loss3, 0u);
  EXPECT_EQ(conn.senders[1]->OliaState().loss3, 20000u);
}

TEST(OliaSenderTest, OuterGain) {
  base::ManualClock clock;
  const struct {
    double g;
    uint64_t gain;
  } cases[] = {{0, 1280}, {0.0005, 1280}, {-2, 1280}, {1.0, 1024}, {1.5, 1536}};
  for (const auto& c : cases) {
    // The group pointer is empty here: construction and these two getters must work without a
    // group. A gain of 0.0005 gives 0.512 after scaling by 1024, which truncates to 0 and selects
    // 1280.
    OliaSender s({}, clock, std::make_shared<RTTStats>(), 32, 2500, c.g);
    EXPECT_EQ(s.OuterGainValue(), c.gain) << c.g;
    EXPECT_GT(s.GetCongestionWindow(), 0u);
  }
}

TEST(OliaSenderTest, ExactRatioComparison) {
  using u128 = unsigned __int128;
  u128 big = (u128{1} << 125) + 7;
  // These products reach about 2^189, so 128-bit arithmetic would wrap. The next check differs by
  // one part in 2^64, too little for a double to see.
  EXPECT_TRUE(MulGreaterEqual(UINT64_MAX, big, UINT64_MAX, big));
  EXPECT_FALSE(MulGreaterEqual(UINT64_MAX - 1, big, UINT64_MAX, big));
  // `big` is odd, so the shift drops a half and the right side is 3 x big - 1: true by a margin of
  // one.
  EXPECT_TRUE(MulGreaterEqual(3, big, 2, big + (big >> 1)));
  EXPECT_TRUE(MulGreaterEqual(0, 0, 0, 5));
}

TEST(OliaSenderTest, PathsOnSeveralThreads) {
  Connection conn({{40, 100000000, 0, 10000, 20000},
                   {20, 50000000, 0, 10000, 20000},
                   {30, 70000000, 0, 5000, 20000}});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < conn.senders.size(); i++) {
    threads.emplace_back([&conn, i] {
      OliaSender& s = *conn.senders[i];
      for (PacketNumber pn = 1; pn <= 2000; pn++) {
        s.OnPacketSent(conn.clock.Now(), 0, pn, kDefaultTCPMSS, true);
        // Each thread loses packets 500, 1000, 1500 and 2000. The ACK of the packet after a loss
        // ends that recovery, so growth and cuts both run against the other threads.
        if (pn % 500 == 0) {
          s.OnPacketLost(pn, kDefaultTCPMSS, 0);
        } else {
          s.OnPacketAcked(pn, kDefaultTCPMSS, s.GetCongestionWindow());
        }
        (void)s.GetCongestionInfo();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The interleaving varies from run to run, so only a lower bound on the windows can be checked.
  for (auto& s : conn.senders) EXPECT_GE(s->CongestionWindowPackets(), 2u);
}

}  // namespace
}  // namespace quic::congestion
