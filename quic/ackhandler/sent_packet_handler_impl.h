// The per-path implementation of SentPacketHandler. ACK processing and loss detection live in
// sent_packet_handler_ack.cc; construction, alarms, retransmission, reinjection, the send
// gate, STOP_WAITING and statistics in sent_packet_handler_alarm.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/ackhandler/sent_packet_history.h"

namespace quic::ackhandler {

// A point in time that statistics tasks may read while the event loop writes it.
class AtomicTime {
 public:
  base::Time Load() const { return base::Time::FromNanos(ns_.load(std::memory_order_relaxed)); }
  void Store(base::Time t) { ns_.store(t.Nanos(), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> ns_{base::Time().Nanos()};
};

// A counter that statistics tasks read; only the event loop writes it.
template <typename T>
class Counter {
 public:
  T Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(T v) { v_.store(v, std::memory_order_relaxed); }
  void Add(T d) { Store(Load() + d); }

 private:
  std::atomic<T> v_{0};
};

class SentPacketHandlerImpl final : public SentPacketHandler {
 public:
  SentPacketHandlerImpl(std::shared_ptr<congestion::RTTStats> rttStats,
                    std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> congestion,
                    bool disableCongestion, RTOCallback onRTO, base::Clock& clock);

  // Used by construction to let BBR read the bytes in flight of this handler.
  void SetController(std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> c);

  void CleanInflightPackets() override;
  void CleanReinjectPackets() override;
  std::optional<Packet> DequeuePacketForRetransmission() override;
  void DetectLostPackets() override;
  void DisableReinject(bool disable) override { disableReinject_ = disable; }
  void DuplicatePacket(Packet p) override;
  void FreeBandwidthSampler() override;
  void GarbageReinjectPackets() override;
  base::Time GetAlarmTimeout() const override { return alarm_.Load(); }
  congestion::Bandwidth GetBandwidthEstimate() const override;
  ByteCount GetBytesInFlight() const override { return packetHistory_.Bytes(); }
  std::string GetCongestionInfo() const override;
  ByteCount GetCongestionWindow() const override;
  DebugSentPacket GetDebugStatistics() const override;
  InflightPackets GetInflightPackets() const override;
  PacketNumber GetLargestAcked() const override { return largestAcked_.Load(); }
  base::Time GetLastAckTime() const override { return lastAckTime_.Load(); }
  base::Time GetLastDatagramSendTime() const override { return lastDatagramSentTime_.Load(); }
  base::Time GetLastRetransmittablePacketSendTime() const override {
    return lastRetransmittablePacketSentTime_.Load();
  }
  base::Time GetLastSendTime() const override { return lastSentTime_.Load(); }
  PacketNumber GetLeastUnacked() const override;
  LossRateStats GetLossRateStats() const override;
  LossTimes GetLossTime() const override;
  SentStatistics GetStatistics() const override;
  std::shared_ptr<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) override;
  base::Time GetTlpAlarmTimeout() const override { return lastTlpAlarm_.Load(); }
  bool HasInflightPackets() const override { return !packetHistory_.Empty(); }
  bool HasPacingBudget(base::Time now) const override;
  bool HasSentPackets() const override;
  bool HasTooManyOutstanding(int limit) const override;
  bool OnAlarm() override;
  base::Error ReceivedAck(const wire::AckFrame& frame, PacketNumber carrier,
                          base::Time rcvTime) override;
  base::Error ReceivedClosePath(const wire::ClosePathFrame& frame, PacketNumber carrier,
                                base::Time rcvTime) override;
  void ResetLatestReinject() override { latestReinject_.Store(0); }
  bool HasUnansweredProbe() const override { return probedUnanswered_ != 0; }
  void ForgetUnansweredProbe() override { probedUnanswered_ = 0; }
  void ResetLossRateStats() override;
  bool SendingAllowed(bool ignoreWindow, int limit) override;
  base::Error SentDatagramPacket(Packet p) override;
  base::Error SentPacket(Packet p) override { return SentPacket(std::move(p), clock_.Now()); }
  base::Error SentPacket(Packet p, base::Time now) override;
  void SetFromConfig(const protocol::OptionSwitches& config,
                     protocol::Perspective perspective) override;
  void SetInflightAsLost() override;
  void MarkInflightRequeued() override;
  bool ShouldSendRetransmittablePacket() const override {
    return numNonRetransmittablePackets_ > 18;
  }
  base::Time TimeUntilSend() const override;

  // Exposed for tests and the simulator.
  base::Duration ComputeTLPTimeout() const;
  base::Duration ComputeRTOTimeout() const;
  const SentPacketHistory& History() const { return packetHistory_; }
  size_t RetransmissionQueueLen() const { return retransmissionQueueLen_.Load(); }
  const PacketList& ReinjectList() const { return reinjectQueue_; }
  const std::deque<PacketNumber>& SkippedPackets() const { return skippedPackets_; }

 private:
  // The record of which packets a frame acknowledges, shared by ACK and CLOSE_PATH.
  struct AckedRanges {
    PacketNumber largest = 0;
    PacketNumber lowest = 0;
    const std::vector<wire::AckRange>* ranges = nullptr;
  };

  PacketNumber largestInOrderAcked() const;
  base::Error checkSkipped(const AckedRanges& a) const;
  base::Error determineNewlyAckedPackets(const AckedRanges& a, bool closePath,
                                         std::vector<PacketElementPtr>& out) const;
  void dropSkippedUpTo(PacketNumber pn);
  // Removes one acknowledged record; collects it for a batched controller, else reports it.
  void onPacketAcked(const PacketElementPtr& e, std::vector<protocol::Packet>* batch);
  // Time-threshold loss detection; reports each loss to a per-packet controller and returns
  // the lost records for a batched one.
  std::vector<protocol::Packet> detectLostPackets(base::Time now);
  base::Duration delayUntilLost() const;
  void queuePacketForRetransmission(const PacketElementPtr& e);
  void queueRTO(const PacketElementPtr& e);
  void reportLost(const Packet& p, base::Time now);
  void addReinject(const Packet& p);
  void updateLossDetectionAlarm();
  base::Error recordPacket(Packet p, base::Time now);
  void refreshWindow();
  congestion::CongestionEvent* batched() const { return congestion_->AsCongestionEvent(); }

  base::Clock& clock_;
  std::shared_ptr<congestion::RTTStats> rttStats_;
  std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> congestion_;
  bool disableCongestion_;
  RTOCallback onRTOCallback_;

  PacketNumber lastSentPacketNumber_ = 0;
  std::deque<PacketNumber> skippedPackets_;
  int64_t numNonRetransmittablePackets_ = 0;
  Counter<PacketNumber> largestAcked_;
  PacketNumber largestReceivedPacketWithAck_ = 0;
  SentPacketHistory packetHistory_;

  PacketNumber largestLeastUnackedSent_ = 0;
  PacketNumber nextLeastUnacked_ = 0;
  std::shared_ptr<wire::StopWaitingFrame> lastStopWaitingFrame_;

  std::deque<Packet> retransmissionQueue_;
  // Numbers and send times of packets declared lost while the path has no RTT sample.
  std::deque<std::pair<PacketNumber, base::Time>> lostBeforeFirstSample_;
  Counter<size_t> retransmissionQueueLen_;
  PacketList reinjectQueue_;
  Counter<size_t> reinjectLen_;
  Counter<int64_t> latestReinject_;
  bool disableReinject_ = false;

  Counter<uint32_t> rtoCount_;
  // The largest packet number a probe or time-out moved off the history unanswered; 0: none.
  PacketNumber probedUnanswered_ = 0;
  Counter<uint32_t> tlpCount_;
  AtomicTime lossTime_;
  AtomicTime lastSentTime_;
  AtomicTime lastDatagramSentTime_;
  AtomicTime lastRetransmittablePacketSentTime_;
  AtomicTime alarm_;
  AtomicTime lastLossAlarm_;
  AtomicTime lastTlpAlarm_;
  AtomicTime lastAckTime_;
  bool enterRTO_ = false;
  base::Time rtoAlarm_;  // the next time-out of the current episode

  Counter<uint64_t> packets_;
  Counter<uint64_t> traffics_;
  Counter<uint64_t> retransmissions_;
  Counter<uint64_t> losses_;
  Counter<uint64_t> streamPackets_;
  Counter<uint64_t> streamTraffics_;
  Counter<uint64_t> datagramPackets_;
  Counter<uint64_t> datagramTraffics_;
  Counter<uint64_t> latestSend_;
  Counter<uint64_t> latestLoss_;
  Counter<uint64_t> congestionLimits_;
  // The controller's window as of the last event, for readers on other threads.
  Counter<uint64_t> congestionWindow_;
};

}  // namespace quic::ackhandler
