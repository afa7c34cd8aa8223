// Spreads sends over time: a byte budget that refills at the controller's rate (scaled by
// the outer gain) up to a burst of max(10 datagrams, 2 ms at that rate).
#pragma once

#include <functional>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

class Pacer {
 public:
  // `rate` gives the controller's rate in bits per second; `outer_gain` is 1024-scaled.
  Pacer(std::function<Bandwidth()> rate, uint64_t outer_gain);

  // Bytes that may be sent at `now`.
  ByteCount Budget(base::Time now) const;
  void SentPacket(base::Time sent_time, ByteCount size);
  // The zero time when a datagram fits the budget left at the last send; otherwise the
  // earliest time it will, at least 1 ms after the last send.
  base::Time TimeUntilSend() const;
  ByteCount MaxBurstSize() const;
  // The pacing rate in bytes per second.
  uint64_t AdjustedBandwidth() const;
  ByteCount BudgetAtLastSent() const { return budgetAtLastSent_; }
  base::Time LastSentTime() const { return lastSentTime_; }
  void SetMaxDatagramSize(ByteCount s) { maxDatagramSize_ = s; }

 private:
  std::function<Bandwidth()> rate_;
  uint64_t outer_gain_;
  ByteCount maxDatagramSize_ = kMaxDatagramSize;
  ByteCount budgetAtLastSent_ = 0;
  base::Time lastSentTime_;
};

}  // namespace quic::congestion
