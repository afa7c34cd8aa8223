// Cubic window growth in fixed point (time in 1/1024 s), with the Reno-friendly estimate.
// Windows are in packets. Emulates `numConnections` flows (2 by default, beta 0.85).
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

class Cubic {
 public:
  explicit Cubic(base::Clock& clock) : clock_(clock) {}

  void SetNumConnections(int n) { numConnections_ = n; }
  // Clears every field (after an RTO).
  void Reset();
  // Records the start of an application-limited period.
  void OnApplicationLimited();
  // The window after a new loss episode; remembers the window at the loss.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  // The window after an ACK with the current window and the path's minimum RTT.
  ByteCount CongestionWindowAfterAck(ByteCount current, base::Duration delay);

  float Beta() const;
  float Alpha() const;
  base::Time Epoch() const { return epoch_; }
  ByteCount LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }
  uint32_t TimeToOriginPoint() const { return timeToOriginPoint_; }
  ByteCount OriginPointCongestionWindow() const { return originPointCongestionWindow_; }
  ByteCount EstimatedTCPCongestionWindow() const { return estimatedTCPcongestionWindow_; }
  ByteCount LastTargetCongestionWindow() const { return lastTargetCongestionWindow_; }
  uint64_t AckedPacketsCount() const { return ackedPacketsCount_; }
  void SetLastMaxCongestionWindow(ByteCount w) { lastMaxCongestionWindow_ = w; }

 private:
  base::Clock& clock_;
  int numConnections_ = 2;
  base::Time epoch_;
  base::Time appLimitedStartTime_;
  base::Time lastUpdateTime_;
  ByteCount lastCongestionWindow_ = 0;
  ByteCount lastMaxCongestionWindow_ = 0;
  uint64_t ackedPacketsCount_ = 0;
  ByteCount estimatedTCPcongestionWindow_ = 0;
  ByteCount originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;
  ByteCount lastTargetCongestionWindow_ = 0;
};

// (N - 1 + 0.7) / N in float32: the multiplicative decrease of N emulated flows.
float RenoBetaFor(int num_connections);

}  // namespace quic::congestion
