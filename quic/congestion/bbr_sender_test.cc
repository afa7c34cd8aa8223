#include "quic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>

#include "quic/congestion/cubic_sender.h"
#include "quic/congestion/olia_sender.h"
#include "quic/congestion/send_algorithm_choice.h"

namespace quic::congestion {
namespace {

using base::Duration;
using base::Time;
using protocol::Packet;

class BbrSenderTest : public ::testing::Test {
 protected:
  explicit BbrSenderTest(BbrConfig config = {}) : rtt_(std::make_shared<RTTStats>()) {
    Make(config);
  }
  void Make(const BbrConfig& config) {
    sender_ = std::make_unique<BbrSender>(
        clock_, rtt_, config, [this] { return in_flight_ + extra_in_flight_; },
        [this] {
          last_random_ = next_random_;
          return next_random_++;
        });
  }

  // Sends one packet now; in flight counts it, as the handler reports.
  Packet Send(ByteCount len = kDefaultTCPMSS) {
    Packet p{++sent_, 0, len, clock_.Now()};
    in_flight_ += len;
    sender_->OnPacketSent(clock_.Now(), in_flight_, p.PacketNumber, len, true);
    outstanding_.push_back(p);
    return p;
  }
  // One event acknowledging `acked` and declaring `lost`, with RTT samples as the handler
  // takes them before reporting.
  void Event(std::vector<Packet> acked, std::vector<Packet> lost = {}) {
    ByteCount prior = in_flight_;
    for (const Packet& p : acked) {
      rtt_->UpdateRTT(clock_.Now() - p.SendTime, Duration(), clock_.Now());
      in_flight_ -= p.Length;
    }
    for (const Packet& p : lost) in_flight_ -= p.Length;
    sender_->OnCongestionEvent(prior, clock_.Now(), acked, lost);
  }
  // A steady flow: one packet every `gap`, each acknowledged `rtt` after its send, one ACK
  // per event. Returns after `steps` sends.
  void Flow(int steps, Duration gap, Duration rtt) {
    for (int i = 0; i < steps; i++) {
      while (!outstanding_.empty() && outstanding_.front().SendTime + rtt <= clock_.Now()) {
        Packet p = outstanding_.front();
        outstanding_.pop_front();
        Event({p});
      }
      Send();
      clock_.Advance(gap);
    }
  }

  base::ManualClock clock_;
  std::shared_ptr<RTTStats> rtt_;
  std::unique_ptr<BbrSender> sender_;
  ByteCount in_flight_ = 0, extra_in_flight_ = 0;
  uint64_t next_random_ = 0, last_random_ = 0;
  PacketNumber sent_ = 0;
  std::deque<Packet> outstanding_;
};

TEST_F(BbrSenderTest, FreshSender) {
  EXPECT_EQ(sender_->GetCongestionWindow(), 58400u);  // 46,720 x 1.25
  EXPECT_EQ(sender_->Mode(), BbrMode::STARTUP);
  EXPECT_EQ(sender_->AsCongestionEvent(), sender_.get());
  EXPECT_EQ(sender_->HybridSlowStart(), nullptr);
  EXPECT_EQ(sender_->RenoBeta(), 0.0f);
  EXPECT_EQ(sender_->SlowstartThreshold(), 0u);
  EXPECT_TRUE(sender_->HasPacingBudget(clock_.Now()));
  EXPECT_EQ(sender_->GetCongestionInfo(),
            "bbr:(bw:0Mbps,minRtt:100ms(sampleMinRtt:0s),cwndGain:2.885,inflight:0,cwnd:58400,"
            "targetCwnd:134787,pacingGain:2.885,pacingRate:0Mbps 0Mbps,budget:12520,"
            "budgetAtLastSent:12520,outerGain:1280,mode:0,atFullBw:false,recovery(0,2920000),"
            "appLimited:true,lastSampleIsAppLimited:false,lastSendPacket:0,roundTrip(0 0),"
            "estimates(0;{0 0} {0 0} {0 0}),minRttExpired:0 (0 0 0 0)");
}

TEST_F(BbrSenderTest, PerPacketCallsAreNotUsed) {
  sender_->OnPacketAcked(1, 100, 0);
  sender_->OnPacketLost(1, 100, 0);
  EXPECT_EQ(sender_->MisusedCalls(), 2u);
  EXPECT_EQ(sender_->GetCongestionWindow(), 58400u);
}

TEST_F(BbrSenderTest, InitialPacingRate) {
  Packet p1 = Send();
  clock_.Advance(Duration::Milliseconds(50));
  Event({p1});  // the first sample has no bandwidth
  EXPECT_EQ(sender_->PacingRate(), 0u);
  EXPECT_EQ(sender_->BestBandwidth(), 0u);
  Packet p2 = Send();
  clock_.Advance(Duration::Milliseconds(1));
  Send();
  clock_.Advance(Duration::Milliseconds(49));
  Event({p2});
  EXPECT_EQ(sender_->BestBandwidth(), 233600u);  // 1460 bytes per 50 ms
  EXPECT_EQ(sender_->PacingRate(), 7475200u);    // 46,720 bytes per 50 ms
  EXPECT_EQ(sender_->MinRtt(), Duration::Milliseconds(50));
  EXPECT_EQ(rtt_->CongestionMinRTT(), Duration::Milliseconds(50));
}

TEST_F(BbrSenderTest, TargetWindow) {
  sender_->SetMaxBandwidthForTest(10000000, 1);
  sender_->SetMinRttForTest(Duration::Milliseconds(40), clock_.Now());
  EXPECT_EQ(sender_->GetTargetCongestionWindow(1), 50000u);
  EXPECT_EQ(sender_->GetTargetCongestionWindow(2.885), 144250u);
  EXPECT_EQ(sender_->GetTargetCongestionWindow(0.75), 46720u);  // 37,500 raised to the minimum
  EXPECT_EQ(sender_->ProbeRttCongestionWindow(), 46720u);
}

TEST_F(BbrSenderTest, ProductsPast64BitsSaturateNotWrap) {
  sender_->SetMaxBandwidthForTest(1000000000000000, 1);  // 1 Pbit/s
  sender_->SetMinRttForTest(Duration::Seconds(60), clock_.Now());
  EXPECT_EQ(sender_->GetTargetCongestionWindow(1), 7500000000000000u);
  EXPECT_EQ(BytesForDuration(kInfiniteBandwidth, Duration::Max()), UINT64_MAX);

  // A long quiet epoch at 1 Gbit/s expects far more than was acknowledged: a new epoch.
  sender_->SetMaxBandwidthForTest(1000000000, 1);
  sender_->SetAggregationEpochForTest(clock_.Now(), 5000);
  clock_.Advance(Duration::Hours(1));
  EXPECT_EQ(sender_->UpdateAckAggregationBytes(clock_.Now(), 3000), 0u);
  EXPECT_EQ(sender_->MaxAckHeight().GetBest().sample, 0);
}

TEST_F(BbrSenderTest, AckAggregation) {
  sender_->SetMaxBandwidthForTest(8000000, 1);  // 1,000,000 bytes per second
  Time start = clock_.Now();
  clock_.Advance(Duration::Milliseconds(10));
  sender_->SetAggregationEpochForTest(start, 5000);
  EXPECT_EQ(sender_->UpdateAckAggregationBytes(clock_.Now(), 3000), 0u);  // expected 10,000
  sender_->SetAggregationEpochForTest(start, 15000);
  EXPECT_EQ(sender_->UpdateAckAggregationBytes(clock_.Now(), 3000), 8000u);
  EXPECT_EQ(sender_->MaxAckHeight().GetBest().sample, 8000);
}

// The phase PROBE_BW starts in for a random draw: any but the 0.85 one.
int StartOffset(uint64_t draw) {
  int o = static_cast<int>(draw % 7);
  return o > 0 ? o + 1 : 0;
}

TEST_F(BbrSenderTest, FullBandwidthThenDrainThenProbeBw) {
  extra_in_flight_ = 1000000;  // hold DRAIN until the test lets bytes in flight fall
  // 1460 bytes every 10 ms, 50 ms RTT: 1.168 Mbit/s, rounds of five ACKs.
  int events_after_full = -1;
  for (int i = 0; i < 400 && events_after_full < 0; i++) {
    Flow(1, Duration::Milliseconds(10), Duration::Milliseconds(50));
    if (sender_->IsAtFullBandwidth()) events_after_full = i;
  }
  ASSERT_GE(events_after_full, 0);
  EXPECT_EQ(sender_->BestBandwidth(), 1168000u);
  EXPECT_EQ(sender_->Mode(), BbrMode::DRAIN);
  EXPECT_DOUBLE_EQ(sender_->PacingGain(), 1 / 2.885);
  EXPECT_EQ(sender_->EnterModeCount(BbrMode::DRAIN), 1u);
  EXPECT_EQ(sender_->PacingRate(), static_cast<Bandwidth>(1168000 / 2.885));
  extra_in_flight_ = 0;
  // The very event that leaves DRAIN starts the cycle at the drawn phase.
  next_random_ = 12345;
  for (int i = 0; i < 10 && sender_->Mode() == BbrMode::DRAIN; i++) {
    Flow(1, Duration::Milliseconds(10), Duration::Milliseconds(50));
  }
  ASSERT_EQ(sender_->Mode(), BbrMode::PROBE_BW);
  EXPECT_EQ(last_random_, 12345u);
  EXPECT_EQ(sender_->CycleCurrentOffset(), StartOffset(12345));
  EXPECT_EQ(sender_->EnterModeCount(BbrMode::PROBE_BW), 1u);
  EXPECT_DOUBLE_EQ(sender_->CongestionWindowGain(), 2.5);
}

TEST_F(BbrSenderTest, ProbeBwNeverStartsInTheLowPhase) {
  std::mt19937_64 draws(42);
  std::array<int, 8> seen{};
  for (int n = 0; n < 60; n++) {
    uint64_t draw = n < 14 ? static_cast<uint64_t>(n) : draws();
    next_random_ = draw;
    rtt_ = std::make_shared<RTTStats>();
    Make({});
    in_flight_ = 0;
    outstanding_.clear();
    for (int i = 0; i < 400 && sender_->Mode() != BbrMode::PROBE_BW; i++) {
      Flow(1, Duration::Milliseconds(10), Duration::Milliseconds(50));
    }
    ASSERT_EQ(sender_->Mode(), BbrMode::PROBE_BW) << draw;
    ASSERT_EQ(last_random_, draw);
    int offset = sender_->CycleCurrentOffset();
    EXPECT_EQ(offset, StartOffset(draw)) << draw;
    EXPECT_NE(offset, 1) << draw;
    EXPECT_DOUBLE_EQ(sender_->PacingGain(), offset == 0 ? 1.15 : 1.0) << draw;
    seen[offset]++;
  }
  EXPECT_EQ(seen[1], 0);
  for (int o : {0, 2, 3, 4, 5, 6, 7}) EXPECT_GT(seen[o], 0) << o;
}

TEST_F(BbrSenderTest, MinRttExpiryEntersProbeRtt) {
  // 40 ms RTT throughout: the first minimum is never replaced by a smaller one.
  Time adopted;
  for (int i = 0; i < 400; i++) {
    Flow(1, Duration::Milliseconds(10), Duration::Milliseconds(40));
    if (adopted.IsZero() && !sender_->MinRtt().IsZero()) adopted = sender_->MinRttTimestamp();
    Time now = clock_.Now() - Duration::Milliseconds(10);  // time of the last event
    if (!adopted.IsZero() && now.After(adopted + Duration::Milliseconds(2500))) break;
    ASSERT_EQ(sender_->MinRttExpiredStats(), 0u) << i;
  }
  EXPECT_EQ(sender_->MinRttExpiredStats(), 1u);
  EXPECT_EQ(sender_->Mode(), BbrMode::PROBE_RTT);
  EXPECT_EQ(sender_->EnterModeCount(BbrMode::PROBE_RTT), 1u);
  EXPECT_DOUBLE_EQ(sender_->PacingGain(), 1);
  EXPECT_EQ(sender_->GetCongestionWindow(), 46720u);  // target for 0.75, at least 46,720
  // PROBE_RTT ends 200 ms after bytes in flight fell near its window and a round passed.
  Flow(30, Duration::Milliseconds(10), Duration::Milliseconds(40));
  EXPECT_EQ(sender_->Mode(), BbrMode::PROBE_BW);
  EXPECT_EQ(sender_->EnterModeCount(BbrMode::PROBE_BW), 2u);
}

class BbrNormalTest : public BbrSenderTest {
 protected:
  BbrNormalTest() : BbrSenderTest(Normal()) {}
  static BbrConfig Normal() {
    BbrConfig c;
    c.minCongestionWindow = 2920;
    c.probeBwCwndGain = 2.0;
    c.probeRttBasedOnBdp = false;
    return c;
  }
};

TEST_F(BbrNormalTest, ProbeRttUsesMinimumWindow) {
  for (int i = 0; i < 400 && sender_->Mode() != BbrMode::PROBE_RTT; i++) {
    Flow(1, Duration::Milliseconds(10), Duration::Milliseconds(40));
  }
  ASSERT_EQ(sender_->Mode(), BbrMode::PROBE_RTT);
  EXPECT_EQ(sender_->GetCongestionWindow(), 2920u);
}

TEST_F(BbrSenderTest, RecoveryEndsWhenAPacketSentAfterTheLossIsAcknowledged) {
  std::vector<Packet> p;
  for (int i = 0; i < 12; i++) p.push_back(Send());
  clock_.Advance(Duration::Milliseconds(50));
  // The tenth packet was the newest when 2 was lost... send numbers 1..12 exist already.
  Event({p[0]}, {p[1]});
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::CONSERVATION);
  EXPECT_EQ(sender_->CurrentRoundTripEnd(), 12u);
  Event({p[2]});
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::CONSERVATION);  // nothing sent since the loss
  Packet p13 = Send();
  Packet p14 = Send();
  Event({p13}, {p[3]});  // round start: growth, with a loss
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::GROWTH);
  Event({p14}, {p[4]});  // a loss during growth
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::GROWTH);
  Event({p[5]});  // no loss, but no packet sent since the loss
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::GROWTH);
  Packet p15 = Send();
  Event({p[6]});  // sent before the loss: a round without loss has not passed yet
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::GROWTH);
  Event({p15});
  EXPECT_EQ(sender_->RecoveryState(), BbrRecoveryState::NOT_IN_RECOVERY);
}

// A loss in every other ACK: each new loss must not push the round's end out again, or the
// round count stops and STARTUP never sees the rounds that end it.
TEST_F(BbrSenderTest, RoundsKeepEndingUnderSteadyLoss) {
  std::deque<Packet> q;
  for (int i = 0; i < 10; i++) q.push_back(Send());
  const int64_t before = sender_->RoundTripCount();
  for (int i = 0; i < 60; i++) {
    clock_.Advance(Duration::Milliseconds(5));
    Packet a = q.front();
    q.pop_front();
    std::vector<Packet> lost;
    if (i % 2 == 1) {
      lost.push_back(q.front());
      q.pop_front();
    }
    Event({a}, lost);
    for (size_t k = 0; k <= lost.size(); k++) q.push_back(Send());
  }
  // About 10 packets in flight and 90 acknowledged or lost: some 9 rounds.
  EXPECT_GE(sender_->RoundTripCount() - before, 6) << sender_->GetCongestionInfo();
}

TEST_F(BbrSenderTest, LossLargerThanRecoveryWindow) {
  CongestionOptions o;
  o.minCwnd1MSS = true;
  sender_->SetFromConfig(o);
  Packet a = Send(3000), b = Send(1000), c = Send(4000);
  clock_.Advance(Duration::Milliseconds(20));
  // The handler reports nothing else in flight after each event.
  in_flight_ = 0;
  sender_->OnCongestionEvent(8000, clock_.Now(), {a}, {b});
  ASSERT_EQ(sender_->RecoveryState(), BbrRecoveryState::CONSERVATION);
  EXPECT_EQ(sender_->RecoveryWindow(), 3000u);              // in flight 0 + 3000 acked
  sender_->OnCongestionEvent(4000, clock_.Now(), {}, {c});  // 4000 lost > 3000
  EXPECT_EQ(sender_->RecoveryWindow(), 1460u);              // 1460, then the in-flight floor (0)
  EXPECT_EQ(sender_->GetCongestionWindow(), 1460u);
}

TEST_F(BbrSenderTest, OptionsApplyInOrderToStoredGains) {
  const struct {
    std::vector<std::string_view> names;
    double high, high_cwnd, drain;
    int64_t startup_rtts;
    ByteCount min_cwnd;
    int64_t ack_window;
  } cases[] = {
      {{}, 2.885, 2.885, 1 / 2.885, 3, 46720, 10},
      {{"derivedHighGain"}, 2.773, 2.773, 1 / 2.773, 3, 46720, 10},
      {{"derivedHighGain", "moderateProbeRttMultiplier"}, 2.773, 2.773, 0.75, 3, 46720, 10},
      {{"derivedHighCWNDGain"}, 2.885, 2.773, 1 / 2.885, 3, 46720, 10},
      {{"numStartup1Rtts"}, 2.885, 2.885, 1 / 2.885, 1, 46720, 10},
      {{"numStartup1Rtts", "numStartup2Rtts"}, 2.885, 2.885, 1 / 2.885, 2, 46720, 10},
      {{"minCwnd1MSS"}, 2.885, 2.885, 1 / 2.885, 3, 1460, 10},
      {{"ackAggregation20Rtts"}, 2.885, 2.885, 1 / 2.885, 3, 46720, 20},
      {{"ackAggregation40Rtts", "ackAggregation20Rtts"}, 2.885, 2.885, 1 / 2.885, 3, 46720, 40},
      {{"flexibleAppLimited", "probeRttSkippedIfSimilarRtt", "probeRttDisabledIfAppLimited"},
       2.885,
       2.885,
       1 / 2.885,
       3,
       46720,
       10},
  };
  for (const auto& c : cases) {
    Make({});
    auto on = CongestionOptions::FromLookup([&](std::string_view name) {
      return std::find(c.names.begin(), c.names.end(), name) != c.names.end();
    });
    sender_->SetFromConfig(on);
    EXPECT_DOUBLE_EQ(sender_->HighGain(), c.high);
    EXPECT_DOUBLE_EQ(sender_->HighCwndGain(), c.high_cwnd);
    EXPECT_DOUBLE_EQ(sender_->DrainGain(), c.drain);
    EXPECT_EQ(sender_->NumStartupRtts(), c.startup_rtts);
    EXPECT_EQ(sender_->MinCongestionWindow(), c.min_cwnd);
    EXPECT_EQ(sender_->MaxAckHeight().WindowLength(), c.ack_window);
    EXPECT_DOUBLE_EQ(sender_->PacingGain(), 2.885);  // gains in use are unchanged
  }
}

TEST_F(BbrSenderTest, RateBasedStartupIgnoresRecoveryWindow) {
  CongestionOptions o;
  o.startupRateReductionMultiplier1 = true;
  sender_->SetFromConfig(o);
  Packet a = Send(), b = Send();
  clock_.Advance(Duration::Milliseconds(20));
  Event({a}, {b});
  EXPECT_TRUE(sender_->InRecovery());
  EXPECT_EQ(sender_->GetCongestionWindow(), sender_->CongestionWindowBytes() * 1280 / 1024);
}

TEST(SendAlgorithmChoiceTest, ByName) {
  base::ManualClock clock;
  const struct {
    const char* name;
    bool cubic;
    ByteCount min_cwnd;
    bool limited;
  } cases[] = {
      {"cubic", true, 0, true}, {"bbr-normal", false, 2920, true}, {"bbr", false, 46720, true},
      {"", false, 46720, true}, {"reno", false, 46720, true},      {"none", false, 46720, false},
  };
  for (const auto& c : cases) {
    SendAlgorithmChoice ch = ChooseSendAlgorithm(
        {c.name, 0}, clock, std::make_shared<RTTStats>(), [] { return ByteCount{0}; }, nullptr,
        [] { return uint64_t{3}; });
    ASSERT_NE(ch.controller, nullptr);
    EXPECT_EQ(ch.congestionLimited, c.limited) << c.name;
    auto* bbr = dynamic_cast<BbrSender*>(ch.controller.get());
    auto* cubic = dynamic_cast<CubicSender*>(ch.controller.get());
    EXPECT_EQ(cubic != nullptr, c.cubic) << c.name;
    if (bbr != nullptr) {
      EXPECT_EQ(bbr->MinCongestionWindow(), c.min_cwnd) << c.name;
      EXPECT_EQ(bbr->OuterGainValue(), 1280u);
    } else {
      EXPECT_EQ(cubic->CongestionWindowPackets(), 32u);
      EXPECT_EQ(cubic->SlowstartThreshold(), 2500u);
      EXPECT_EQ(cubic->GetCongestionWindow(), 58400u);
    }
  }
  // A ready-made OLIA sender is used unchanged; "none" still switches limiting off.
  auto group = std::make_shared<OliaGroup>();
  auto olia = NewOliaSender(group, 1, clock, std::make_shared<RTTStats>(), 32, 2500, 0.0005);
  SendAlgorithmChoice ch =
      ChooseSendAlgorithm({"none", 0.0005}, clock, std::make_shared<RTTStats>(), nullptr, olia);
  EXPECT_EQ(ch.controller, olia);
  EXPECT_FALSE(ch.congestionLimited);
  EXPECT_EQ(olia->OuterGainValue(), 1280u);  // a tiny positive gain is the default, not 0
}

TEST(SendAlgorithmChoiceTest, OuterGainForEveryController) {
  base::ManualClock clock;
  const struct {
    double g;
    uint64_t gain;
  } cases[] = {{0, 1280}, {1.0, 1024}, {1.5, 1536}, {0.0005, 1280}, {-1, 1280}};
  for (const auto& c : cases) {
    for (const char* name : {"cubic", "bbr", "bbr-normal"}) {
      auto ch = ChooseSendAlgorithm(
          {name, c.g}, clock, std::make_shared<RTTStats>(), [] { return ByteCount{0}; }, nullptr);
      if (auto* b = dynamic_cast<BbrSender*>(ch.controller.get())) {
        EXPECT_EQ(b->OuterGainValue(), c.gain) << name << " " << c.g;
      } else {
        EXPECT_EQ(dynamic_cast<CubicSender*>(ch.controller.get())->OuterGainValue(), c.gain);
      }
    }
  }
}

}  // namespace
}  // namespace quic::congestion
