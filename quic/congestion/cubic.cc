// The Cubic window curve in fixed point: time in 1/1024 s, the cube scaled by 410 and the
// cube root of the distance to the last maximum taken once per epoch. Two emulated
// connections set beta and alpha; the Reno-friendly estimate keeps the window at least what
// Reno would have. The epoch is shifted by quiet (app-limited) time so the curve does not
// jump after idling, and the cube saturates rather than overflow.
#include "quic/congestion/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quic::congestion {

namespace {
// The cube scale 410 / 2^40 (about C = 0.4 with time in 1/1024 s) and its inverse.
constexpr int64_t kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr uint64_t kCubeFactor = 2681735677;  // 2^40 / 410
constexpr float kBetaLastMax = 0.85f;
constexpr base::Duration kMaxCubicTimeInterval = base::Duration::Milliseconds(30);
}  // namespace

float RenoBetaFor(int n) {
  float nf = static_cast<float>(n);
  return (nf - 1 + 0.7f) / nf;
}

float Cubic::Beta() const { return RenoBetaFor(numConnections_); }

float Cubic::Alpha() const {
  float n = static_cast<float>(numConnections_);
  float b = Beta();
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = base::Time();
  appLimitedStartTime_ = base::Time();
  lastUpdateTime_ = base::Time();
  lastCongestionWindow_ = 0;
  lastMaxCongestionWindow_ = 0;
  ackedPacketsCount_ = 0;
  estimatedTCPcongestionWindow_ = 0;
  originPointCongestionWindow_ = 0;
  timeToOriginPoint_ = 0;
  lastTargetCongestionWindow_ = 0;
}

void Cubic::OnApplicationLimited() {
  if (appLimitedStartTime_.IsZero()) appLimitedStartTime_ = clock_.Now();
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current) {
  if (current < lastMaxCongestionWindow_) {
    // The window is still below the last maximum: let go of that maximum faster.
    lastMaxCongestionWindow_ = static_cast<ByteCount>(static_cast<float>(current) * kBetaLastMax);
  } else {
    lastMaxCongestionWindow_ = current;
  }
  epoch_ = base::Time();
  return static_cast<ByteCount>(static_cast<float>(current) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount current, base::Duration delay) {
  ackedPacketsCount_++;
  base::Time now = clock_.Now();
  if (current == lastCongestionWindow_ && now - lastUpdateTime_ <= kMaxCubicTimeInterval) {
    return std::max(lastTargetCongestionWindow_, estimatedTCPcongestionWindow_);
  }
  lastCongestionWindow_ = current;
  lastUpdateTime_ = now;

  if (epoch_.IsZero()) {
    epoch_ = now;
    ackedPacketsCount_ = 1;
    estimatedTCPcongestionWindow_ = current;
    if (current >= lastMaxCongestionWindow_) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = current;
    } else {
      double k = std::cbrt(static_cast<double>(kCubeFactor) *
                           static_cast<double>(lastMaxCongestionWindow_ - current));
      timeToOriginPoint_ = k >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(k);
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  } else if (!appLimitedStartTime_.IsZero()) {
    // Time spent application-limited does not count towards the curve.
    epoch_ += now - appLimitedStartTime_;
    appLimitedStartTime_ = base::Time();
  }

  __int128 elapsed = static_cast<__int128>((now + delay - epoch_).Micros()) * 1024 / 1000000;
  __int128 offset = static_cast<__int128>(timeToOriginPoint_) - elapsed;
  if (offset < 0) offset = -offset;
  // 410 x offset^3 passes 64 bits once offset exceeds ~282,000 units (~275 s): saturate.
  constexpr __int128 kMaxDelta = std::numeric_limits<int64_t>::max();
  __int128 delta128 = offset > (__int128{1} << 38)
                          ? kMaxDelta
                          : (kCubeCongestionWindowScale * offset * offset * offset) >> kCubeScale;
  uint64_t delta = static_cast<uint64_t>(delta128 > kMaxDelta ? kMaxDelta : delta128);
  ByteCount target;
  if (elapsed > timeToOriginPoint_) {
    target = SaturatingAdd(originPointCongestionWindow_, delta);
  } else {
    target = delta > originPointCongestionWindow_ ? 0 : originPointCongestionWindow_ - delta;
  }

  float alpha = Alpha();
  // Bounded: each pass consumes at least one counted ACK.
  while (true) {
    uint64_t required = TruncToU64(static_cast<float>(estimatedTCPcongestionWindow_) / alpha);
    if (required == 0) required = 1;
    if (ackedPacketsCount_ < required) break;
    ackedPacketsCount_ -= required;
    estimatedTCPcongestionWindow_++;
  }
  lastTargetCongestionWindow_ = target;
  return std::max(target, estimatedTCPcongestionWindow_);
}

}  // namespace quic::congestion
