// Closed-loop runs of each controller over one simulated bottleneck (fixed rate, fixed
// propagation delay, drop-tail queue) on a manual clock. Deterministic: the same run always
// gives the same figures.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/cubic_sender.h"
#include "quic/congestion/olia_sender.h"
#include "quic/congestion/send_algorithm_choice.h"

namespace quic::congestion {
namespace {

using base::Duration;
using base::Time;
using protocol::Packet;

struct LinkResult {
  double utilization = 0;  // delivered over the second half / capacity
  uint64_t losses = 0;
  uint64_t sent = 0;
  ByteCount delivered_second_half = 0;
};

// One path: a controller, its handler's bookkeeping and its bottleneck.
class PathSim {
 public:
  PathSim(base::Clock& clock, uint64_t rate_bps, Duration rtt, size_t queue_packets,
          const std::string& name, const std::shared_ptr<OliaGroup>& group, protocol::PathID id)
      : clock_(clock), rate_bps_(rate_bps), one_way_(rtt / 2), queue_cap_(queue_packets) {
    rtt_ = std::make_shared<RTTStats>();
    std::shared_ptr<SendAlgorithmWithDebugInfo> ready;
    if (name == "olia") ready = NewOliaSender(group, id, clock_, rtt_, 32, 2500, 0);
    auto choice = ChooseSendAlgorithm(
        {name, 0}, clock_, rtt_, [this] { return in_flight_; }, ready,
        [this] {
          return seed_ = seed_ * 6364136223846793005u + 1442695040888963407u, seed_ >> 33;
        });
    cc_ = choice.controller;
    limited_ = choice.congestionLimited;
    batched_ = cc_->AsCongestionEvent();
    last_ack_ = clock_.Now();
  }

  void Step(base::Time now, base::Time half) {
    // The bottleneck: one packet at a time at the link rate.
    while (!queue_.empty() && !busy_until_.After(now)) {
      Packet p = queue_.front();
      queue_.pop_front();
      // Back to back while the queue holds packets; idle gaps start at the packet's arrival.
      busy_until_ =
          (busy_until_.Before(p.SendTime) ? p.SendTime : busy_until_) +
          Duration::Nanoseconds(static_cast<int64_t>(p.Length * 8 * 1000000000 / rate_bps_));
      acks_.push_back({p, busy_until_ + one_way_ * 2});
    }
    // ACKs that arrived by now, each one event.
    while (!acks_.empty() && !acks_.front().at.After(now)) {
      Packet p = acks_.front().p;
      acks_.pop_front();
      last_ack_ = now;
      if (!now.Before(half)) r_.delivered_second_half += p.Length;
      std::vector<Packet> acked, lost;
      ByteCount prior = in_flight_;
      if (!Remove(p.PacketNumber)) continue;
      acked.push_back(p);
      rtt_->UpdateRTT(now - p.SendTime, Duration(), now);
      // Three packets acknowledged beyond an outstanding one declare it lost.
      while (!outstanding_.empty() && outstanding_.front().PacketNumber + 3 < p.PacketNumber) {
        lost.push_back(outstanding_.front());
        in_flight_ -= outstanding_.front().Length;
        outstanding_.pop_front();
        r_.losses++;
      }
      if (batched_ != nullptr) {
        batched_->OnCongestionEvent(prior, now, acked, lost);
      } else {
        cc_->MaybeExitSlowStart();
        cc_->OnPacketAcked(p.PacketNumber, p.Length, in_flight_);
        for (const Packet& l : lost) cc_->OnPacketLost(l.PacketNumber, l.Length, in_flight_);
      }
    }
    // Nothing heard for a second: everything outstanding is gone.
    if (!outstanding_.empty() && now - last_ack_ > base::kSecond) {
      std::vector<Packet> lost(outstanding_.begin(), outstanding_.end());
      outstanding_.clear();
      ByteCount prior = in_flight_;
      in_flight_ = 0;
      r_.losses += lost.size();
      if (batched_ != nullptr) {
        batched_->OnCongestionEvent(prior, now, {}, lost);
      } else {
        cc_->OnRetransmissionTimeout(true);
      }
      last_ack_ = now;
    }
    // Send while the window and the pacer allow.
    for (int k = 0; k < 64; k++) {
      if (limited_ && in_flight_ + kMaxDatagramSize > cc_->GetCongestionWindow()) break;
      base::Time next = cc_->TimeUntilSend(in_flight_);
      if (!next.IsZero() && next.After(now)) break;
      if (!cc_->HasPacingBudget(now)) break;
      Packet p{++pn_, 0, kMaxDatagramSize, now};
      cc_->OnPacketSent(now, in_flight_, p.PacketNumber, p.Length, true);  // before this one
      in_flight_ += p.Length;
      outstanding_.push_back(p);
      r_.sent++;
      if (queue_.size() < queue_cap_) queue_.push_back(p);  // else dropped at the tail
    }
  }

  LinkResult Result(Duration length) const {
    LinkResult r = r_;
    double capacity = static_cast<double>(rate_bps_) / 8 * (length / 2).SecondsF();
    r.utilization = static_cast<double>(r.delivered_second_half) / capacity;
    return r;
  }
  uint64_t Rate() const { return rate_bps_; }
  SendAlgorithmWithDebugInfo& Controller() { return *cc_; }

 private:
  struct Ack {
    Packet p;
    Time at;
  };
  bool Remove(PacketNumber pn) {
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
      if (it->PacketNumber == pn) {
        in_flight_ -= it->Length;
        outstanding_.erase(it);
        return true;
      }
    }
    return false;
  }

  base::Clock& clock_;
  uint64_t rate_bps_;
  Duration one_way_;
  size_t queue_cap_;
  uint64_t seed_ = 1;
  std::shared_ptr<RTTStats> rtt_;
  std::shared_ptr<SendAlgorithmWithDebugInfo> cc_;
  CongestionEvent* batched_ = nullptr;
  bool limited_ = true;
  std::deque<Packet> queue_;
  std::deque<Ack> acks_;
  std::deque<Packet> outstanding_;
  Time busy_until_;
  Time last_ack_;
  ByteCount in_flight_ = 0;
  PacketNumber pn_ = 0;
  LinkResult r_;
};

struct LinkParams {
  uint64_t rate_bps;
  Duration rtt;
  size_t queue_packets;
};

// Runs one controller per link, all of one connection, for `length` in 100 us steps.
class Loop {
 public:
  Loop(std::vector<LinkParams> links, const std::string& name) {
    for (size_t i = 0; i < links.size(); i++) {
      paths_.push_back(std::make_unique<PathSim>(clock_, links[i].rate_bps, links[i].rtt,
                                                 links[i].queue_packets, name, group_,
                                                 static_cast<protocol::PathID>(i)));
    }
  }
  Loop(uint64_t rate_bps, Duration rtt, size_t queue_packets, const std::string& name)
      : Loop(std::vector<LinkParams>{{rate_bps, rtt, queue_packets}}, name) {}

  std::vector<LinkResult> Run(Duration length) {
    const Time half = clock_.Now() + length / 2;
    for (int64_t i = 0; i < length / kStep; i++) StepAll(half);
    std::vector<LinkResult> out;
    for (auto& p : paths_) out.push_back(p->Result(length));
    return out;
  }
  // Steps until `stop` holds or `limit` has passed; false when the limit ended it.
  bool RunUntil(Duration limit, const std::function<bool()>& stop) {
    const Time end = clock_.Now() + limit;
    while (clock_.Now().Before(end)) {
      StepAll(end);
      if (stop()) return true;
    }
    return false;
  }
  PathSim& Path(size_t i) { return *paths_[i]; }

 private:
  static constexpr Duration kStep = Duration::Microseconds(100);
  void StepAll(Time half) {
    for (auto& p : paths_) p->Step(clock_.Now(), half);
    clock_.Advance(kStep);
  }

  base::ManualClock clock_;
  std::shared_ptr<OliaGroup> group_ = std::make_shared<OliaGroup>();
  std::vector<std::unique_ptr<PathSim>> paths_;
};

TEST(ControllerLoopTest, BbrFindsTheBottleneck) {
  // 20 Mbit/s, 50 ms, one BDP of queue (100 datagrams).
  Loop loop(20000000, Duration::Milliseconds(50), 100, "bbr");
  LinkResult r = loop.Run(Duration::Seconds(20))[0];
  auto& bbr = dynamic_cast<BbrSender&>(loop.Path(0).Controller());
  EXPECT_GE(r.utilization, 0.9) << bbr.GetCongestionInfo();
  EXPECT_NEAR(static_cast<double>(bbr.BandwidthEstimate()), 20e6, 2e6);
  EXPECT_GE(bbr.MinRtt(), Duration::Milliseconds(50));
  EXPECT_LE(bbr.MinRtt(), Duration::Milliseconds(52));
  EXPECT_GE(bbr.EnterModeCount(BbrMode::PROBE_RTT), 1u);
}

TEST(ControllerLoopTest, BbrLeavesStartupNearTheLinkRate) {
  // 100 Mbit/s, 200 ms, one BDP of queue: rounds of one round trip let STARTUP grow until
  // the estimate stops rising at the bottleneck, not a few ACKs in.
  Loop loop(100000000, Duration::Milliseconds(200), 1722, "bbr");
  auto& bbr = dynamic_cast<BbrSender&>(loop.Path(0).Controller());
  ASSERT_TRUE(loop.RunUntil(Duration::Seconds(10), [&] { return bbr.Mode() != BbrMode::STARTUP; }));
  EXPECT_NEAR(static_cast<double>(bbr.BandwidthEstimate()), 100e6, 10e6)
      << bbr.GetCongestionInfo();
  EXPECT_GE(bbr.RoundTripCount(), 5);
}

TEST(ControllerLoopTest, CubicFillsTheLink) {
  Loop loop(20000000, Duration::Milliseconds(50), 100, "cubic");
  LinkResult r = loop.Run(Duration::Seconds(30))[0];
  EXPECT_GE(r.utilization, 0.85) << loop.Path(0).Controller().GetCongestionInfo();
  EXPECT_GT(r.losses, 0u);
}

TEST(ControllerLoopTest, OliaAloneFillsTheLink) {
  Loop loop(20000000, Duration::Milliseconds(50), 100, "olia");
  LinkResult r = loop.Run(Duration::Seconds(30))[0];
  EXPECT_GE(r.utilization, 0.8) << loop.Path(0).Controller().GetCongestionInfo();
}

TEST(ControllerLoopTest, OliaUsesTwoPaths) {
  Loop loop(
      {{20000000, Duration::Milliseconds(50), 100}, {10000000, Duration::Milliseconds(80), 80}},
      "olia");
  std::vector<LinkResult> r = loop.Run(Duration::Seconds(40));
  double delivered = static_cast<double>(r[0].delivered_second_half + r[1].delivered_second_half);
  double capacity = (20e6 + 10e6) / 8 * 20;
  EXPECT_GE(delivered / capacity, 0.8) << loop.Path(0).Controller().GetCongestionInfo() << " "
                                       << loop.Path(1).Controller().GetCongestionInfo();
  EXPECT_GT(r[1].utilization, 0.3);
}

TEST(ControllerLoopTest, BbrLeavesStartupOnAShallowSlowLink) {
  // 10 Mbit/s, 2 ms, 90 datagrams of queue (a tbf at 100 ms): STARTUP overruns the queue at
  // once and losses come in every round; it still has to end within a few rounds, not run
  // on at 2.885 times the rate until the minimum RTT expires.
  Loop loop(10000000, Duration::Milliseconds(2), 90, "bbr");
  auto& bbr = dynamic_cast<BbrSender&>(loop.Path(0).Controller());
  EXPECT_TRUE(loop.RunUntil(Duration::Seconds(1), [&] { return bbr.Mode() != BbrMode::STARTUP; }))
      << bbr.GetCongestionInfo();
  EXPECT_NEAR(static_cast<double>(bbr.BandwidthEstimate()), 10e6, 1e6);
  EXPECT_EQ(bbr.EnterModeCount(BbrMode::PROBE_RTT), 0u);
}

TEST(ControllerLoopTest, BbrTakesItsFirstMinRttFromTheFirstFlight) {
  // 10 Mbit/s, 2 ms: the first ACK of the first flight waits for 2 ms and one datagram's
  // serialization (1.1 ms). A later flight meets the queue STARTUP has built.
  Loop loop(10000000, Duration::Milliseconds(2), 90, "bbr");
  auto& bbr = dynamic_cast<BbrSender&>(loop.Path(0).Controller());
  ASSERT_TRUE(loop.RunUntil(Duration::Seconds(1), [&] { return !bbr.MinRtt().IsZero(); }));
  EXPECT_LE(bbr.MinRtt(), Duration::Microseconds(3300)) << bbr.GetCongestionInfo();
}

TEST(ControllerLoopTest, SameRunSameFigures) {
  Loop a(10000000, Duration::Milliseconds(40), 50, "bbr"),
      b(10000000, Duration::Milliseconds(40), 50, "bbr");
  LinkResult ra = a.Run(Duration::Seconds(5))[0], rb = b.Run(Duration::Seconds(5))[0];
  EXPECT_EQ(ra.sent, rb.sent);
  EXPECT_EQ(ra.losses, rb.losses);
  EXPECT_EQ(a.Path(0).Controller().GetCongestionInfo(), b.Path(0).Controller().GetCongestionInfo());
}

}  // namespace
}  // namespace quic::congestion
