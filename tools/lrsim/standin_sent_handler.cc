/*
 * Runs the sending half of loss recovery for one simulated path. SentPacket files each packet as
 * outstanding; ReceivedAck then drops the acknowledged ones and declares overdue ones lost, and
 * OnAlarm does the same for packets that no ACK settled. Lost packets move to a queue that
 * DequeuePacketForRetransmission empties, and the caller sends them again through SentPacket. The
 * congestion controller hears of sends, ACKs and time-outs, and shares the RTT statistics and the
 * in-flight count with this code. Nothing here takes a lock, so calls must come from one thread at
 * a time.
 */
#include "tools/lrsim/standin_sent_handler.h"

#include <algorithm>
#include <deque>
#include <map>

#include "quic/congestion/send_algorithm_choice.h"

namespace lrsim {

using base::Duration;
using base::Time;
using quic::ackhandler::Packet;
using quic::protocol::ByteCount;
using quic::protocol::PacketNumber;
namespace ah = quic::ackhandler;
namespace cc = quic::congestion;

namespace {

// Floor of the retransmission time-out, so a controller that reports a very short delay, or none
// yet, doesn't make every flight time out at once.
constexpr Duration kMinRTO = Duration::Milliseconds(200);

class StandIn final : public ah::SentPacketHandler {
 public:
  StandIn(std::shared_ptr<cc::RTTStats> rtt, std::shared_ptr<cc::SendAlgorithmWithDebugInfo> ready,
          const std::string& name, base::Clock& clock, std::function<uint64_t()> random)
      : rtt_(std::move(rtt)), clock_(clock) {
    // The controller keeps a callback that captures this and reads in_flight_ at call time, so the
    // object must stay at one address for as long as the controller may use it. Passing rtt_ lets
    // the controller see the samples that ReceivedAck adds.
    auto choice = cc::ChooseSendAlgorithm(
        {name, 0}, clock_, rtt_, [this] { return in_flight_; }, std::move(ready),
        std::move(random));
    cc_ = choice.controller;
    // When false, SendingAllowed doesn't compare the in-flight bytes with the window.
    limited_ = choice.congestionLimited;
  }

  void CleanInflightPackets() override {
    history_.clear();
    queue_.clear();
    in_flight_ = 0;
  }
  void CleanReinjectPackets() override {}
  // The bytes left in_flight_ when the packet was declared lost, so nothing is subtracted here;
  // SentPacket counts them again when the packet goes out.
  std::optional<Packet> DequeuePacketForRetransmission() override {
    if (queue_.empty()) return std::nullopt;
    Packet p = std::move(queue_.front());
    queue_.pop_front();
    ++stats_.retransmissions;
    return p;
  }
  void DetectLostPackets() override { DetectLost(clock_.Now()); }
  void DisableReinject(bool) override {}
  void DuplicatePacket(Packet p) override { queue_.push_back(std::move(p)); }
  void FreeBandwidthSampler() override { cc_->FreeBandwidthSampler(); }
  void GarbageReinjectPackets() override {}
  Time GetAlarmTimeout() const override { return alarm_; }
  cc::Bandwidth GetBandwidthEstimate() const override { return cc_->BandwidthEstimate(); }
  ByteCount GetBytesInFlight() const override { return in_flight_; }
  std::string GetCongestionInfo() const override { return cc_->GetCongestionInfo(); }
  ByteCount GetCongestionWindow() const override { return cc_->GetCongestionWindow(); }
  ah::DebugSentPacket GetDebugStatistics() const override { return {}; }
  // Returns copies, the queued packets first and then the outstanding ones in packet number order.
  ah::InflightPackets GetInflightPackets() const override {
    ah::InflightPackets r;
    r.retransmissionQueueLen = static_cast<int64_t>(queue_.size());
    r.historyLen = static_cast<int64_t>(history_.size());
    for (const auto& p : queue_) r.packets.push_back(p);
    for (const auto& [pn, p] : history_) r.packets.push_back(p);
    return r;
  }
  PacketNumber GetLargestAcked() const override { return largest_acked_; }
  Time GetLastAckTime() const override { return Time(); }
  Time GetLastDatagramSendTime() const override { return Time(); }
  Time GetLastRetransmittablePacketSendTime() const override { return last_send_; }
  Time GetLastSendTime() const override { return last_send_; }
  // The map is ordered, so its first key is the lowest outstanding number. With nothing
  // outstanding and 9 as the largest acknowledged, the answer is 10. Queued packets don't hold it
  // back.
  PacketNumber GetLeastUnacked() const override {
    return history_.empty() ? largest_acked_ + 1 : history_.begin()->first;
  }
  ah::LossRateStats GetLossRateStats() const override { return {}; }
  ah::LossTimes GetLossTime() const override { return {}; }
  ah::SentStatistics GetStatistics() const override { return stats_; }
  std::shared_ptr<quic::wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override {
    PacketNumber least = GetLeastUnacked();
    // A frame is made only when the least unacknowledged number has moved past the one last
    // announced; otherwise the caller gets null.
    if (least > last_sw_) {
      last_sw_ = least;
      auto f = std::make_shared<quic::wire::StopWaitingFrame>();
      f->LeastUnacked = least;
      return f;
    }
    return nullptr;
  }
  Time GetTlpAlarmTimeout() const override { return Time(); }
  bool HasInflightPackets() const override { return !history_.empty(); }
  bool HasPacingBudget() const override { return cc_->HasPacingBudget(); }
  bool HasSentPackets() const override { return !history_.empty(); }
  bool HasTooManyOutstanding(int limit) const override {
    return static_cast<int64_t>(history_.size() + queue_.size()) >= limit;
  }
  bool OnAlarm() override {
    Time now = clock_.Now();
    // The alarm serves two purposes. A loss time that has been reached means a packet below the
    // largest acknowledged one is now overdue; otherwise the retransmission time-out has run out.
    if (loss_time_.IsZero() || loss_time_.After(now)) {
      // Retransmission time-out: everything outstanding is lost.
      ByteCount prior = in_flight_;
      std::vector<quic::protocol::Packet> lost;
      for (auto& [pn, p] : history_) {
        in_flight_ -= p.Length;
        // The copy for the controller and the loss count must come before the move into the queue,
        // which gives the packet away.
        lost.push_back(p.ToPacket());
        ReportLost(pn, p.Length);
        queue_.push_back(std::move(p));
      }
      history_.clear();
      if (auto* ev = cc_->AsCongestionEvent(); ev != nullptr && !lost.empty()) {
        ev->OnCongestionEvent(prior, now, {}, lost);
      }
      cc_->OnRetransmissionTimeout(!lost.empty());
      // Counted before UpdateAlarm runs, so later time-outs wait longer until an ACK clears the
      // count.
      ++rto_count_;
    } else {
      DetectLost(now);
    }
    UpdateAlarm(now);
    return false;
  }
  base::Error ReceivedAck(const quic::wire::AckFrame& f, PacketNumber carrier, Time rcv) override {
    // Carriers must arrive in rising order. An ACK in an older, reordered packet is refused like a
    // repeated one, before any state changes.
    if (carrier <= last_carrier_) return base::Error::New("duplicate carrier");
    last_carrier_ = carrier;
    Time now = clock_.Now();
    ByteCount prior = in_flight_;
    std::vector<quic::protocol::Packet> acked;
    // Only an ACK whose largest packet is still outstanding gives an RTT sample, so acknowledging
    // it again adds none. This has to run before the loop below erases the entry, and before
    // DetectLost uses the new RTT.
    auto it = history_.find(f.LargestAcked);
    if (it != history_.end()) {
      rtt_->UpdateRTT(now - it->second.SendTime, f.DelayTime, now);
      cc_->MaybeExitSlowStart();
    }
    if (f.LargestAcked > largest_acked_) largest_acked_ = f.LargestAcked;
    auto* ev = cc_->AsCongestionEvent();
    for (auto i = history_.lower_bound(f.LowestAcked);
         i != history_.end() && i->first <= f.LargestAcked;) {
      if (!f.AcksPacket(i->first)) {
        ++i;
        continue;
      }
      // Lowered first, so that OnPacketAcked gets the count without this packet.
      in_flight_ -= i->second.Length;
      if (ev != nullptr) {
        acked.push_back(i->second.ToPacket());
      } else {
        cc_->OnPacketAcked(i->first, i->second.Length, in_flight_);
      }
      i = history_.erase(i);
    }
    // Each accepted ACK ends the back-off, even one that acknowledges nothing new.
    rto_count_ = 0;
    // Runs after the acknowledged packets are gone and largest_acked_ is raised, so only real gaps
    // are examined. If 1 to 5 are outstanding and the ACK covers 1 to 3 and 5, only 4 can be lost.
    std::vector<quic::protocol::Packet> lost = DetectLost(now, ev != nullptr);
    if (ev != nullptr && (!acked.empty() || !lost.empty())) {
      ev->OnCongestionEvent(prior, now, acked, lost);
    }
    UpdateAlarm(now);
    return {};
  }
  base::Error ReceivedClosePath(const quic::wire::ClosePathFrame&, PacketNumber, Time) override {
    return {};
  }
  void ResetLatestReinject() override {}
  void ResetLossRateStats() override {}
  // The limit on outstanding and queued packets holds even when the window is ignored. Waiting
  // retransmissions bypass the window. New data needs only one free byte of it, so the last packet
  // may overshoot.
  bool SendingAllowed(bool ignore_window, int limit) override {
    if (HasTooManyOutstanding(limit)) return false;
    if (ignore_window || !limited_ || !queue_.empty()) return true;
    return in_flight_ < cc_->GetCongestionWindow();
  }
  base::Error SentDatagramPacket(Packet) override { return {}; }
  base::Error SentPacket(Packet p) override {
    Time now = clock_.Now();
    p.SendTime = now;
    last_send_ = now;
    in_flight_ += p.Length;
    ++stats_.packets;
    stats_.traffics += p.Length;
    // The in-flight count passed here already includes this packet.
    cc_->OnPacketSent(now, in_flight_, p.PacketNumber, p.Length, true);
    history_.emplace(p.PacketNumber, std::move(p));
    UpdateAlarm(now);
    return {};
  }
  void SetFromConfig(const quic::handshake::ExtendedConfig&, quic::protocol::Perspective) override {
  }
  void SetInflightAsLost() override {}
  bool ShouldSendRetransmittablePacket() const override { return false; }
  Time TimeUntilSend() const override { return cc_->TimeUntilSend(in_flight_); }

 private:
  void ReportLost(PacketNumber pn, ByteCount len) {
    ++stats_.losses;
    if (cc_->AsCongestionEvent() == nullptr) cc_->OnPacketLost(pn, len, in_flight_);
  }

  // Declares lost the packets below the largest acknowledged one that were sent at least 5/4 of
  // the larger RTT ago. With a smoothed RTT of 40 ms and a latest of 48 ms the wait is 60 ms: a
  // packet sent at 100 ms is lost at 160 ms, not at 159 ms. The first packet still within its wait
  // sets loss_time_.
  std::vector<quic::protocol::Packet> DetectLost(Time now, bool collect = false) {
    std::vector<quic::protocol::Packet> lost;
    loss_time_ = Time();
    Duration d = std::max(rtt_->SmoothedRTT(), rtt_->LatestRTT()) * 5 / 4;
    for (auto i = history_.begin(); i != history_.end() && i->first < largest_acked_;) {
      Time due = i->second.SendTime + d;
      if (due.After(now)) {
        if (loss_time_.IsZero()) loss_time_ = due;
        ++i;
        continue;
      }
      in_flight_ -= i->second.Length;
      if (collect) lost.push_back(i->second.ToPacket());
      ReportLost(i->first, i->second.Length);
      queue_.push_back(std::move(i->second));
      i = history_.erase(i);
    }
    return lost;
  }

  // A pending loss time goes before the time-out, and with nothing outstanding the zero time means
  // no alarm. The time-out runs from the last send and doubles with each expiry, at most six
  // times: a 150 ms delay is raised to 200 ms, becomes 800 ms after two expiries and stops growing
  // at 12.8 s.
  void UpdateAlarm(Time now) {
    if (history_.empty()) {
      alarm_ = Time();
    } else if (!loss_time_.IsZero()) {
      alarm_ = loss_time_;
    } else {
      Duration rto = std::max(cc_->RetransmissionDelay(), kMinRTO);
      for (uint32_t i = 0; i < std::min<uint32_t>(rto_count_, 6); ++i) rto = rto * 2;
      alarm_ = last_send_ + rto;
    }
  }

  std::shared_ptr<cc::RTTStats> rtt_;
  base::Clock& clock_;
  std::shared_ptr<cc::SendAlgorithmWithDebugInfo> cc_;
  bool limited_ = true;
  std::map<PacketNumber, Packet> history_;
  std::deque<Packet> queue_;
  // Sum of the lengths in history_; every insertion, removal and clearing there must adjust it
  // too. Packets in queue_ don't count.
  ByteCount in_flight_ = 0;
  PacketNumber largest_acked_ = 0;
  PacketNumber last_carrier_ = 0;
  PacketNumber last_sw_ = 0;
  Time last_send_;
  Time loss_time_;
  Time alarm_;
  uint32_t rto_count_ = 0;
  ah::SentStatistics stats_;
};

}  // namespace

// The handler keeps a reference to the clock, which must outlive it.
std::unique_ptr<ah::SentPacketHandler> NewStandInSentHandler(
    std::shared_ptr<cc::RTTStats> rtt, std::shared_ptr<cc::SendAlgorithmWithDebugInfo> ready,
    const std::string& name, base::Clock& clock, std::function<uint64_t()> random) {
  return std::make_unique<StandIn>(std::move(rtt), std::move(ready), name, clock,
                                   std::move(random));
}

}  // namespace lrsim
