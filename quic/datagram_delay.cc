/*
 * Turns a timestamped frame into a hold time. The sample first updates its path's smoothed delay,
 * which may then move or refresh the reference, and the hold is the gap from the raw sample up to
 * that reference plus jitter. So even a frame that is not held shifts later decisions.
 */
#include "quic/datagram_delay.h"

#include <algorithm>

namespace quic {

float DatagramDelayState::DelaySample(base::WallTime wallNow, uint32_t timestamp) {
  const auto nowMs = static_cast<uint32_t>(static_cast<uint64_t>(wallNow.UnixNanos() / 1000000));
  return static_cast<float>(static_cast<int32_t>(nowMs - timestamp));
}

DelayDecision DatagramDelayState::CalcDelay(protocol::PathID path, uint32_t timestamp,
                                            base::Time now, base::WallTime wallNow,
                                            const handshake::ConnectionParametersManager& params) {
  if (timestamp == 0) return {};
  pathLastActiveTime_[path] = now;
  const float sample = DelaySample(wallNow, timestamp);
  const float factor = params.GetDelayFactor();
  auto [it, first] = smoothedDelay_.try_emplace(path, sample);
  if (!first) it->second = it->second * (1.0f - factor) + factor * sample;
  const float smoothed = it->second;

  const base::Duration idle = base::Duration::Seconds(params.GetPathIdleTimeout());
  // The reference path refreshes itself on each of its frames, so its value can fall as well as
  // rise.
  if (path == highestSmoothedDelayPath_ || highestSmoothedDelayPath_ == 0 ||
      smoothed > highestSmoothedDelay_ ||
      now - highestSmoothedDelayPathLastActiveTime_ > idle) {
    highestSmoothedDelayPath_ = path;
    highestSmoothedDelay_ = smoothed;
    highestSmoothedDelayPathLastActiveTime_ = now;
  }

  if (!params.EnableSinglePathSmoothing()) {
    int active = 0;
    for (const auto& [p, t] : pathLastActiveTime_) {
      if (now - t < idle) ++active;
    }
    if (active < 2) return {now, 0};
  }

  const float delta = static_cast<float>(params.GetJitterDelay()) + highestSmoothedDelay_ - sample;
  const int64_t maxRttMs = params.GetCheckPathConfiguration().MaxRttThreshold.Nanos() / 1000000;
  // Kept inside what a u32 holds, so the conversion below is defined for any setting.
  const float cap = std::clamp(static_cast<float>(maxRttMs / 2), 0.0f, 4294967040.0f);
  // With jitter 5, a reference of 40 and a sample of 10, delta is 35; a sample of 300 makes it
  // negative and nothing is held. The negated test also sends NaN here, ahead of the cast.
  if (!(delta > 0)) return {now, 0};
  if (delta <= cap) return {now, static_cast<uint32_t>(delta)};
  return {now, static_cast<uint32_t>(cap)};
}

}  // namespace quic
