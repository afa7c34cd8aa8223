// Hybrid slow start: ends slow start when the RTT of a receive round rises by more than
// minRTT/8 (held to 4-16 ms) over the minimum, judged on the first 8 samples of the round
// and only once the window has reached 16 packets, so a queue building up ends growth
// before it overflows.
#include "quic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quic::congestion {

namespace {
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;
constexpr ByteCount kHybridStartLowWindow = 16;
}  // namespace

base::Duration HybridSlowStartThreshold(base::Duration min_rtt) {
  int64_t us = std::max(kHybridStartDelayMinThresholdUs,
                        std::min(kHybridStartDelayMaxThresholdUs, min_rtt.Micros() >> 3));
  return base::Duration::Microseconds(us);
}

void HybridSlowStart::StartReceiveRound(PacketNumber last_sent) {
  endPacketNumber_ = last_sent;
  currentMinRTT_ = base::Duration();
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(base::Duration latest_rtt, base::Duration min_rtt,
                                          ByteCount cwnd_packets) {
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  if (hystartFound_) return true;
  rttSampleCount_++;
  if (rttSampleCount_ <= kHybridStartMinSamples &&
      (currentMinRTT_.IsZero() || latest_rtt < currentMinRTT_)) {
    currentMinRTT_ = latest_rtt;
  }
  if (rttSampleCount_ == kHybridStartMinSamples &&
      currentMinRTT_ > min_rtt + HybridSlowStartThreshold(min_rtt)) {
    hystartFound_ = true;
  }
  return cwnd_packets >= kHybridStartLowWindow && hystartFound_;
}

}  // namespace quic::congestion
