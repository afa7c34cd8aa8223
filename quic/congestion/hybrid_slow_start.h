// Leaves slow start early when the RTT of a round grows clearly above the path's minimum
// (delay-increase detection over the first 8 samples of each round).
#pragma once

#include <cstdint>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber_ = pn; }
  void OnPacketAcked(PacketNumber acked) {
    if (IsEndOfRound(acked)) started_ = false;
  }
  // Starts a round that ends with the packet `last_sent`.
  void StartReceiveRound(PacketNumber last_sent);
  bool IsEndOfRound(PacketNumber acked) const { return acked > endPacketNumber_; }
  // `cwnd_packets` is the (gain-scaled) window in packets.
  bool ShouldExitSlowStart(base::Duration latest_rtt, base::Duration min_rtt,
                           ByteCount cwnd_packets);
  void Restart() {
    started_ = false;
    hystartFound_ = false;
  }
  bool Started() const { return started_; }
  void EndRound() { started_ = false; }

  PacketNumber EndPacketNumber() const { return endPacketNumber_; }
  PacketNumber LastSentPacketNumber() const { return lastSentPacketNumber_; }
  base::Duration CurrentMinRTT() const { return currentMinRTT_; }
  uint32_t RTTSampleCount() const { return rttSampleCount_; }
  bool HystartFound() const { return hystartFound_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  base::Duration currentMinRTT_;
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

// The delay increase that ends slow start: min RTT / 8 within [4 ms, 16 ms], in whole
// microseconds.
base::Duration HybridSlowStartThreshold(base::Duration min_rtt);

}  // namespace quic::congestion
