// The pacer: a byte budget that refills at the controller's rate times the outer gain, up to
// a burst of max(10 datagrams, 2 ms at that rate). The refill is computed in 128 bits so a
// long idle gap cannot overflow it, and a send waits at least 1 ms after the last one. A
// gain of exactly 1.0 paces at twice the rate (see AdjustedBandwidth).
#include "quic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"

namespace quic::congestion {

namespace {
constexpr ByteCount kMinBurstPackets = 10;

uint64_t Saturate(unsigned __int128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}
}  // namespace

uint64_t OuterGain(double g) {
  uint64_t gain = TruncToU64(g * 1024);
  return gain == 0 ? 1280 : gain;
}

base::Duration RetransmissionDelayOf(const RTTStats& rtt) {
  base::Duration srtt = rtt.SmoothedRTT();
  if (srtt.IsZero()) return base::Duration();
  return srtt + rtt.MeanDeviation() * 4;
}

Pacer::Pacer(std::function<Bandwidth()> rate, uint64_t outer_gain)
    : rate_(std::move(rate)), outer_gain_(outer_gain) {
  budgetAtLastSent_ = MaxBurstSize();
}

uint64_t Pacer::AdjustedBandwidth() const {
  uint64_t bytes_per_second = rate_() / 8;
  // A configured gain of exactly 1.0 paces at twice the rate, as peers expect.
  if (outer_gain_ == 1024) return SaturatingMul(bytes_per_second, 2);
  return Saturate(static_cast<unsigned __int128>(bytes_per_second) * outer_gain_ >> 10);
}

ByteCount Pacer::MaxBurstSize() const {
  uint64_t two_ms =
      Saturate(static_cast<unsigned __int128>(AdjustedBandwidth()) * 2000000u / 1000000000u);
  return std::max(kMinBurstPackets * maxDatagramSize_, two_ms);
}

ByteCount Pacer::Budget(base::Time now) const {
  uint64_t rate = AdjustedBandwidth();
  ByteCount burst = MaxBurstSize();
  if (lastSentTime_.IsZero() || rate == 0) return burst;
  base::Duration elapsed = now - lastSentTime_;
  uint64_t ns = elapsed > base::Duration() ? static_cast<uint64_t>(elapsed.Nanos()) : 0;
  // 128 bits: a rate times a long idle gap does not fit 64; the burst cap applies then.
  unsigned __int128 budget =
      budgetAtLastSent_ + static_cast<unsigned __int128>(rate) * ns / 1000000000u;
  return budget < burst ? static_cast<ByteCount>(budget) : burst;
}

void Pacer::SentPacket(base::Time sent_time, ByteCount size) {
  ByteCount budget = Budget(sent_time);
  budgetAtLastSent_ = budget > size ? budget - size : 0;
  lastSentTime_ = sent_time;
}

base::Time Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return base::Time();
  uint64_t rate = AdjustedBandwidth();
  base::Duration delay = base::kMillisecond;
  if (rate != 0) {
    double ns = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 /
                          static_cast<double>(rate));
    delay = std::max(delay, base::Duration::Nanoseconds(static_cast<int64_t>(ns)));
  }
  return lastSentTime_ + delay;
}

}  // namespace quic::congestion
