#include "quic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::Duration;

class CubicSenderTest : public ::testing::Test {
 protected:
  CubicSenderTest()
      : rtt_(std::make_shared<RTTStats>()), sender_(clock_, rtt_, false, 32, 2500, 0) {}

  // Sends n full packets.
  void Send(int n) {
    for (int i = 0; i < n; i++) {
      ++sent_;
      sender_.OnPacketSent(clock_.Now(), 0, sent_, kDefaultTCPMSS, true);
    }
  }
  // Acknowledges the next n packets with the window full.
  void AckWindowLimited(int n) {
    for (int i = 0; i < n; i++) {
      sender_.OnPacketAcked(++acked_, kDefaultTCPMSS, sender_.GetCongestionWindow());
    }
  }
  void GrowTo(PacketNumber w) {
    Send(static_cast<int>(w));
    AckWindowLimited(static_cast<int>(w - sender_.CongestionWindowPackets()));
    ASSERT_EQ(sender_.CongestionWindowPackets(), w);
  }

  base::ManualClock clock_;
  std::shared_ptr<RTTStats> rtt_;
  CubicSender sender_;
  PacketNumber sent_ = 0, acked_ = 0;
};

TEST_F(CubicSenderTest, NewSender) {
  EXPECT_EQ(sender_.GetCongestionWindow(), 58400u);  // 32 x 1460 x 1280 / 1024
  EXPECT_EQ(sender_.OuterGainValue(), 1280u);
  EXPECT_EQ(sender_.SlowstartThreshold(), 2500u);
  EXPECT_TRUE(sender_.InSlowStart());
  EXPECT_FALSE(sender_.InRecovery());
  EXPECT_EQ(sender_.RenoBeta(), 0.85f);
  EXPECT_EQ(sender_.BandwidthEstimate(), 0u);
  EXPECT_EQ(sender_.RetransmissionDelay(), Duration());
  EXPECT_TRUE(sender_.HasPacingBudget(clock_.Now()));
  EXPECT_EQ(sender_.TimeUntilSend(0), base::Time());
  EXPECT_EQ(sender_.AsCongestionEvent(), nullptr);
  EXPECT_EQ(sender_.GetCongestionInfo(),
            "cubic:(bw:0Mbps,srtt:0s,ssthresh:2500,cwnd:32,inSlowStart:true,inRecovery:false,"
            "outGain:1280)");
}

TEST_F(CubicSenderTest, SlowStartEndsAtGainScaledThreshold) {
  // With the default gain 1.25 the scaled window reaches 2500 x 1460 bytes at W = 2000.
  GrowTo(1999);
  EXPECT_TRUE(sender_.InSlowStart());
  AckWindowLimited(1);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 2000u);
  EXPECT_FALSE(sender_.InSlowStart());
}

TEST_F(CubicSenderTest, NonRetransmittableSendIsNotCounted) {
  EXPECT_FALSE(sender_.OnPacketSent(clock_.Now(), 0, 7, 100, false));
  EXPECT_TRUE(sender_.OnPacketSent(clock_.Now(), 0, 8, 100, true));
  EXPECT_EQ(sender_.HybridSlowStart()->LastSentPacketNumber(), 8u);
}

TEST_F(CubicSenderTest, LossEpisodes) {
  GrowTo(100);
  sender_.OnPacketLost(++acked_, kDefaultTCPMSS, 100 * kDefaultTCPMSS);
  EXPECT_EQ(sender_.CubicState().LastMaxCongestionWindow(), 100u);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 85u);
  EXPECT_EQ(sender_.SlowstartThreshold(), 85u);
  EXPECT_TRUE(sender_.LastCutbackExitedSlowstart());
  EXPECT_EQ(sender_.LargestSentAtLastCutback(), sent_);
  EXPECT_EQ(sender_.Prr().bytesInFlightBeforeLoss, 100 * kDefaultTCPMSS);
  // A second loss of a packet sent before the cutback belongs to the same episode.
  sender_.OnPacketLost(++acked_, kDefaultTCPMSS, 0);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 85u);
  // ACKs of packets sent before the cutback keep recovery and never grow the window.
  AckWindowLimited(5);
  EXPECT_TRUE(sender_.InRecovery());
  EXPECT_EQ(sender_.CongestionWindowPackets(), 85u);
  EXPECT_EQ(sender_.Prr().ackCountSinceLoss, 5u);
  EXPECT_EQ(sender_.Prr().bytesDeliveredSinceLoss, 5 * kDefaultTCPMSS);
  Send(1);
  EXPECT_EQ(sender_.Prr().bytesSentSinceLoss, kDefaultTCPMSS);
  EXPECT_FALSE(sender_.InSlowStart());
}

TEST_F(CubicSenderTest, LossBelowLastMaximum) {
  GrowTo(100);
  sender_.OnPacketLost(++acked_, kDefaultTCPMSS, 0);  // W 85, last maximum 100
  Send(1);
  sender_.OnPacketLost(sent_, kDefaultTCPMSS, 0);  // sent after the cutback: a new episode
  EXPECT_EQ(sender_.CubicState().LastMaxCongestionWindow(), 72u);  // 85 x 0.85
  EXPECT_EQ(sender_.CongestionWindowPackets(), 72u);
  EXPECT_EQ(sender_.SlowstartThreshold(), 72u);
}

TEST_F(CubicSenderTest, FirstAckAfterLossStartsCubicEpoch) {
  rtt_->UpdateRTT(Duration::Milliseconds(50), Duration(), clock_.Now());
  GrowTo(100);
  sender_.OnPacketLost(++acked_, kDefaultTCPMSS, 0);
  ASSERT_EQ(sender_.CongestionWindowPackets(), 85u);
  Send(1);
  acked_ = sent_ - 1;
  AckWindowLimited(1);
  EXPECT_EQ(sender_.CubicState().TimeToOriginPoint(), 3426u);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 86u);
  EXPECT_FALSE(sender_.CubicState().Epoch().IsZero());
}

TEST_F(CubicSenderTest, NotWindowLimitedDoesNotGrow) {
  // 30,000 bytes free of the 58,400-byte window in slow start: 28,400 in flight is under half.
  Send(1);
  sender_.OnPacketAcked(1, kDefaultTCPMSS, 28400);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 32u);
  // Above half the window in slow start: limited.
  Send(1);
  sender_.OnPacketAcked(2, kDefaultTCPMSS, 29201);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 33u);
}

TEST_F(CubicSenderTest, RetransmissionTimeout) {
  GrowTo(100);
  sender_.OnPacketLost(++acked_, kDefaultTCPMSS, 0);
  sender_.OnRetransmissionTimeout(true);
  EXPECT_EQ(sender_.SlowstartThreshold(), 42u);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 2u);
  EXPECT_EQ(sender_.LargestSentAtLastCutback(), 0u);
  EXPECT_FALSE(sender_.InRecovery());
  EXPECT_EQ(sender_.CubicState().LastMaxCongestionWindow(), 0u);
  // Without retransmissions only the cutback mark is cleared.
  sender_.OnRetransmissionTimeout(false);
  EXPECT_EQ(sender_.CongestionWindowPackets(), 2u);
  EXPECT_EQ(sender_.SlowstartThreshold(), 42u);
  // Repeated timeouts keep halving the threshold.
  sender_.OnRetransmissionTimeout(true);
  EXPECT_EQ(sender_.SlowstartThreshold(), 1u);
}

TEST_F(CubicSenderTest, HybridSlowStartNeedsSixteenPackets) {
  rtt_->UpdateRTT(Duration::Milliseconds(40), Duration(), clock_.Now());
  for (int i = 0; i < 8; i++) {
    rtt_->UpdateRTT(Duration::Milliseconds(60), Duration(), clock_.Now());
    sender_.MaybeExitSlowStart();
  }
  EXPECT_TRUE(sender_.HybridSlowStart()->HystartFound());
  EXPECT_EQ(sender_.SlowstartThreshold(), 32u);  // 32 x 1.25 packets >= 16
  EXPECT_FALSE(sender_.InSlowStart());

  auto rtt = std::make_shared<RTTStats>();
  CubicSender small(clock_, rtt, false, 12, 2500, 1.0);  // 12 packets
  rtt->UpdateRTT(Duration::Milliseconds(40), Duration(), clock_.Now());
  for (int i = 0; i < 8; i++) {
    rtt->UpdateRTT(Duration::Milliseconds(60), Duration(), clock_.Now());
    small.MaybeExitSlowStart();
  }
  // The delay growth is found on the eighth sample, but the window is too small to leave.
  EXPECT_TRUE(small.HybridSlowStart()->HystartFound());
  EXPECT_TRUE(small.InSlowStart());
  EXPECT_EQ(small.SlowstartThreshold(), 2500u);
  // Once found, the next check answers at once, before the window test.
  small.MaybeExitSlowStart();
  EXPECT_EQ(small.SlowstartThreshold(), 12u);
}

TEST_F(CubicSenderTest, BandwidthEstimateAndInfo) {
  rtt_->UpdateRTT(Duration::Milliseconds(40), Duration(), clock_.Now());
  // 58,400 bytes per 40 ms.
  EXPECT_EQ(sender_.BandwidthEstimate(), 11680000u);
  EXPECT_EQ(sender_.RetransmissionDelay(), Duration::Milliseconds(120));
  EXPECT_EQ(sender_.GetCongestionInfo(),
            "cubic:(bw:11.68Mbps,srtt:40ms,ssthresh:2500,cwnd:32,inSlowStart:true,"
            "inRecovery:false,outGain:1280)");
}

TEST_F(CubicSenderTest, RenoGrowsOnePacketPerWindow) {
  auto rtt = std::make_shared<RTTStats>();
  CubicSender reno(clock_, rtt, true, 10, 2500, 0);
  reno.OnPacketSent(clock_.Now(), 0, 1, kDefaultTCPMSS, true);
  reno.OnPacketLost(1, kDefaultTCPMSS, 0);  // 10 x 0.85 = 8
  ASSERT_EQ(reno.CongestionWindowPackets(), 8u);
  reno.OnPacketSent(clock_.Now(), 0, 2, kDefaultTCPMSS, true);
  for (PacketNumber pn = 2; pn < 2 + 4; pn++) {
    reno.OnPacketAcked(pn, kDefaultTCPMSS, reno.GetCongestionWindow());
  }
  EXPECT_EQ(reno.CongestionWindowPackets(), 9u);  // 4 ACKs x 2 connections >= 8
}

}  // namespace
}  // namespace quic::congestion
