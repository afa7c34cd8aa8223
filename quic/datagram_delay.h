// Delay equalisation for timestamped datagrams: each path's one-way delay sample (peer clock
// offset included) is smoothed, the path with the highest smoothed delay is the reference,
// and a message is held for as long as a message of the reference path would still take,
// plus the jitter allowance, capped at half the largest RTT allowed. The clock offset is the
// same in every sample and cancels in the difference.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/time.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct DelayDecision {
  base::Time at;           // the zero time for a frame without timestamp
  uint32_t delayMs = 0;    // hold the message until at + delayMs
};

// Not locked: the flows map's exclusive lock guards it.
class DatagramDelayState {
 public:
  // `timestamp` is the sender's Unix time in ms, low 32 bits; 0 means none.
  DelayDecision CalcDelay(protocol::PathID path, uint32_t timestamp, base::Time now,
                          base::WallTime wallNow,
                          const handshake::ConnectionParametersManager& params);

  // The one-way sample: the difference of two 32-bit millisecond clocks, taken modulo 2^32 as
  // a signed value, so it stays right across the clocks' wrap.
  static float DelaySample(base::WallTime wallNow, uint32_t timestamp);

  protocol::PathID HighestSmoothedDelayPath() const { return highestSmoothedDelayPath_; }
  float HighestSmoothedDelay() const { return highestSmoothedDelay_; }
  const std::unordered_map<protocol::PathID, float>& SmoothedDelay() const {
    return smoothedDelay_;
  }
  const std::unordered_map<protocol::PathID, base::Time>& PathLastActiveTime() const {
    return pathLastActiveTime_;
  }

 private:
  std::unordered_map<protocol::PathID, float> smoothedDelay_;
  float highestSmoothedDelay_ = 0;
  protocol::PathID highestSmoothedDelayPath_ = 0;  // 0: no reference yet
  std::unordered_map<protocol::PathID, base::Time> pathLastActiveTime_;
  base::Time highestSmoothedDelayPathLastActiveTime_;
};

}  // namespace quic
