// A congestion controller for tests and simulations that records every call the sent-packet
// handler makes, as one text line per call, and answers with values the test sets. With
// `batched` it offers the batched interface, as BBR does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "quic/ackhandler/packet.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"

namespace quic::ackhandler {

class RecordingController final : public congestion::SendAlgorithmWithDebugInfo,
                                  public congestion::CongestionEvent {
 public:
  explicit RecordingController(bool batched = false) : batched_(batched) {}

  // Answers.
  ByteCount window = 100000;
  base::Duration smoothedRTT;
  base::Duration retransmissionDelay;
  bool pacingBudget = true;
  base::Time timeUntilSend;
  // Called at MaybeExitSlowStart and at each per-packet ACK, e.g. to look at the RTT statistics.
  std::function<std::string()> probe;

  // When set, the smoothed RTT and retransmission delay follow these statistics instead.
  std::shared_ptr<congestion::RTTStats> followRTT;

  std::vector<std::string> calls;

  congestion::Bandwidth BandwidthEstimate() const override { return 8000; }
  void FreeBandwidthSampler() override { calls.push_back("FreeBandwidthSampler"); }
  std::string GetCongestionInfo() const override { return "recording"; }
  ByteCount GetCongestionWindow() const override { return window; }
  bool HasPacingBudget(base::Time) const override { return pacingBudget; }
  void MaybeExitSlowStart() override {
    calls.push_back("MaybeExitSlowStart" + (probe ? " " + probe() : std::string()));
  }
  void OnConnectionMigration() override { calls.push_back("OnConnectionMigration"); }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount inFlight) override {
    calls.push_back(base::Sprintf("Acked %d %d %d", pn, bytes, inFlight) +
                    (probe ? " " + probe() : std::string()));
  }
  void OnPacketLost(PacketNumber pn, ByteCount bytes, ByteCount inFlight) override {
    calls.push_back(base::Sprintf("Lost %d %d %d", pn, bytes, inFlight));
  }
  bool OnPacketSent(base::Time, ByteCount inFlight, PacketNumber pn, ByteCount bytes,
                    bool retransmittable) override {
    calls.push_back(base::Sprintf("Sent %d %d %d %t", pn, bytes, inFlight, retransmittable));
    return true;
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    calls.push_back(base::Sprintf("RTO %t", retransmitted));
  }
  base::Duration RetransmissionDelay() const override {
    return followRTT ? congestion::RetransmissionDelayOf(*followRTT) : retransmissionDelay;
  }
  void SetFromConfig(const congestion::CongestionOptions& o) override {
    calls.push_back(base::Sprintf("SetFromConfig %t", o.exitStartupOnLoss));
  }
  void SetNumEmulatedConnections(int) override {}
  void SetSlowStartLargeReduction(bool) override {}
  base::Duration SmoothedRTT() const override {
    return followRTT ? followRTT->SmoothedRTT() : smoothedRTT;
  }
  base::Time TimeUntilSend(ByteCount) const override { return timeUntilSend; }
  congestion::CongestionEvent* AsCongestionEvent() override { return batched_ ? this : nullptr; }

  const congestion::HybridSlowStart* HybridSlowStart() const override { return nullptr; }
  bool InRecovery() const override { return false; }
  float RenoBeta() const override { return 0; }
  PacketNumber SlowstartThreshold() const override { return 0; }

  // "Event <prior> acked [..] lost [..]" with the event time relative to `epoch`.
  base::Time epoch;
  void OnCongestionEvent(ByteCount prior, base::Time t, const std::vector<protocol::Packet>& acked,
                         const std::vector<protocol::Packet>& lost) override {
    std::vector<PacketNumber> a, l;
    for (const auto& p : acked) a.push_back(p.PacketNumber);
    for (const auto& p : lost) l.push_back(p.PacketNumber);
    calls.push_back(base::Sprintf("Event %d %v acked %v lost %v", prior, t - epoch, a, l));
  }

  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

 private:
  bool batched_;
};

}  // namespace quic::ackhandler
