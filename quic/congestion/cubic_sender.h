// The packet-counting loss-based controller: slow start with hybrid slow start, Cubic (or
// Reno) growth in congestion avoidance, one multiplicative decrease per loss episode, and a
// reset on retransmission timeout. Windows and thresholds are in packets of 1460 bytes.
//
// The OLIA sender shares this structure and overrides the growth and decrease hooks.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "quic/congestion/cubic.h"
#include "quic/congestion/hybrid_slow_start.h"
#include "quic/congestion/pacer.h"
#include "quic/congestion/prr_sender.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"

namespace quic::congestion {

class CubicSender : public SendAlgorithmWithDebugInfo {
 public:
  // Windows in packets; `outer_gain` is the configured float gain (see OuterGain).
  CubicSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats, bool reno,
              PacketNumber initial_window, PacketNumber max_window, double outer_gain);

  Bandwidth BandwidthEstimate() const override;
  void FreeBandwidthSampler() override {}
  std::string GetCongestionInfo() const override;
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(base::Time now) const override;
  void MaybeExitSlowStart() override;
  void OnConnectionMigration() override;
  void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount bytes_in_flight) override;
  void OnPacketLost(PacketNumber pn, ByteCount lost_bytes, ByteCount bytes_in_flight) override;
  bool OnPacketSent(base::Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                    ByteCount bytes, bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  base::Duration RetransmissionDelay() const override;
  void SetFromConfig(const CongestionOptions&) override {}
  void SetNumEmulatedConnections(int n) override;
  void SetSlowStartLargeReduction(bool enabled) override { slowStartLargeReduction_ = enabled; }
  base::Duration SmoothedRTT() const override;
  base::Time TimeUntilSend(ByteCount bytes_in_flight) const override;

  const congestion::HybridSlowStart* HybridSlowStart() const override { return &hybridSlowStart_; }
  bool InRecovery() const override;
  float RenoBeta() const override;
  PacketNumber SlowstartThreshold() const override { return slowstartThreshold_; }

  // Introspection for tests and the debug text.
  PacketNumber CongestionWindowPackets() const { return congestionWindow_; }
  bool InSlowStart() const;
  uint64_t OuterGainValue() const { return outerGain_; }
  const PrrSender& Prr() const { return prr_; }
  const Cubic& CubicState() const { return cubic_; }
  bool LastCutbackExitedSlowstart() const { return lastCutbackExitedSlowstart_; }
  PacketNumber LargestSentAtLastCutback() const { return largestSentAtLastCutback_; }

 protected:
  // The window-limited test; false when the sender could send more than it does.
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  void MaybeIncreaseCwnd(ByteCount bytes_in_flight);
  // Congestion-avoidance growth: the new window.
  virtual PacketNumber CongestionAvoidanceWindow(ByteCount bytes_in_flight);
  virtual void OnNotCwndLimited() { cubic_.OnApplicationLimited(); }
  // The window after a new loss episode.
  virtual PacketNumber WindowAfterLoss();
  virtual void OnAckOutsideRecovery(ByteCount acked_bytes) {}
  virtual void ResetGrowthState() { cubic_.Reset(); }
  std::string InfoText(const char* name, const char* gain_label) const;

  std::shared_ptr<RTTStats> rttStats_;
  congestion::HybridSlowStart hybridSlowStart_;
  PrrSender prr_;
  Cubic cubic_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = 0;
  PacketNumber largestAckedPacketNumber_ = 0;
  PacketNumber largestSentAtLastCutback_ = 0;
  PacketNumber congestionWindow_;
  PacketNumber slowstartThreshold_;
  PacketNumber minCongestionWindow_ = 2;
  PacketNumber maxTCPCongestionWindow_;
  PacketNumber initialCongestionWindow_;
  PacketNumber initialMaxCongestionWindow_;
  bool lastCutbackExitedSlowstart_ = false;
  bool slowStartLargeReduction_ = false;
  int numConnections_ = 2;
  uint64_t congestionWindowCount_ = 0;
  uint64_t outerGain_;
  Pacer pacer_;  // last: its rate reads the fields above
};

std::shared_ptr<CubicSender> NewCubicSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                                            bool reno, PacketNumber initial_window,
                                            PacketNumber max_window, double outer_gain);

}  // namespace quic::congestion
