// Settings that travel in the hello as JSON: the path-check thresholds and the fast-switching
// settings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace quic::handshake {

struct CheckPathParams {
  base::Duration MaxRttThreshold;
  double MinRttFactor = 0;
  double LatestRttFactor = 0;
  double OuterCwndGain = 0;
  double LossRate = 0;
  base::Duration MaxRttDisableAggregation;
  base::Duration LatestRttSampleInterval;
  base::Duration MinWaitingWhenPathFailed;
  base::Duration MaxWaitingWhenPathFailed;
  bool operator==(const CheckPathParams&) const = default;
};

BASE_GO_RECORD(CheckPathParams, MaxRttThreshold, MinRttFactor, LatestRttFactor, OuterCwndGain,
               LossRate, MaxRttDisableAggregation, LatestRttSampleInterval,
               MinWaitingWhenPathFailed, MaxWaitingWhenPathFailed);

struct FastSwitchingParams {
  base::Duration MinSwitchRTT;
  double SwitchTolerance = 0;
  bool DisableAutoSwitch = false;
  bool operator==(const FastSwitchingParams&) const = default;
};
BASE_GO_RECORD(FastSwitchingParams, MinSwitchRTT, SwitchTolerance, DisableAutoSwitch);

// Replaces each field that is exactly zero by its default; every other value, negative ones
// included, stays. OuterCwndGain has no default.
CheckPathParams PopulateCheckPathConfig(CheckPathParams p);

// JSON with every field in declaration order, durations as integer nanoseconds, floats in
// their shortest form. Fails only for values JSON cannot hold (non-finite floats).
base::Result<std::string> MarshalCheckPathParams(const CheckPathParams& p);
base::Result<std::string> MarshalFastSwitchingParams(const FastSwitchingParams& p);

// Keys present replace fields, absent keys keep them. Text that is not a JSON object changes
// nothing and fails; a member of the wrong type is skipped and reported after the others are
// taken.
base::Error UnmarshalCheckPathParams(std::string_view text, CheckPathParams& p);
base::Error UnmarshalFastSwitchingParams(std::string_view text, FastSwitchingParams& p);

// A float as JSON writes it: shortest round-trip digits, exponent form below 1e-6 and from 1e21.
base::Result<std::string> JsonFloat(double v);

}  // namespace quic::handshake
