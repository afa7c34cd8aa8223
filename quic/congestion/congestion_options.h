// The named switches of the extended configuration that tune the BBR controller. The
// configuration reader answers, per name and perspective, whether the client asked for an
// option; FromLookup turns those answers into this record.
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace quic::congestion {

struct CongestionOptions {
  bool exitStartupOnLoss = false;
  bool numStartup1Rtts = false;
  bool numStartup2Rtts = false;
  bool slowerStartup = false;
  bool drainToTarget = false;
  bool rateBasedStartup = false;
  bool startupRateReductionMultiplier1 = false;
  bool startupRateReductionMultiplier2 = false;
  bool ackAggregation20Rtts = false;
  bool ackAggregation40Rtts = false;
  bool probeRttBasedOnBdp = false;
  bool probeRttSkippedIfSimilarRtt = false;
  bool probeRttDisabledIfAppLimited = false;
  bool flexibleAppLimited = false;
  bool derivedHighGain = false;
  bool derivedHighCWNDGain = false;
  bool enableAckAggregationDuringStartup = false;
  bool moderateProbeRttMultiplier = false;
  bool expireAckAggregationInStartup = false;
  bool minCwnd1MSS = false;

  // The option names in the order they are applied.
  static constexpr std::array<std::string_view, 20> kNames = {
      "exitStartupOnLoss",
      "numStartup1Rtts",
      "numStartup2Rtts",
      "slowerStartup",
      "drainToTarget",
      "rateBasedStartup",
      "startupRateReductionMultiplier1",
      "startupRateReductionMultiplier2",
      "ackAggregation20Rtts",
      "ackAggregation40Rtts",
      "probeRttBasedOnBdp",
      "probeRttSkippedIfSimilarRtt",
      "probeRttDisabledIfAppLimited",
      "flexibleAppLimited",
      "derivedHighGain",
      "derivedHighCWNDGain",
      "enableAckAggregationDuringStartup",
      "moderateProbeRttMultiplier",
      "expireAckAggregationInStartup",
      "minCwnd1MSS",
  };

  // Asks `requested` once per name, e.g. with the configuration's
  // HasClientRequestedIndependentOption for the session's perspective.
  static CongestionOptions FromLookup(const std::function<bool(std::string_view)>& requested) {
    CongestionOptions o;
    bool* fields[] = {&o.exitStartupOnLoss,
                      &o.numStartup1Rtts,
                      &o.numStartup2Rtts,
                      &o.slowerStartup,
                      &o.drainToTarget,
                      &o.rateBasedStartup,
                      &o.startupRateReductionMultiplier1,
                      &o.startupRateReductionMultiplier2,
                      &o.ackAggregation20Rtts,
                      &o.ackAggregation40Rtts,
                      &o.probeRttBasedOnBdp,
                      &o.probeRttSkippedIfSimilarRtt,
                      &o.probeRttDisabledIfAppLimited,
                      &o.flexibleAppLimited,
                      &o.derivedHighGain,
                      &o.derivedHighCWNDGain,
                      &o.enableAckAggregationDuringStartup,
                      &o.moderateProbeRttMultiplier,
                      &o.expireAckAggregationInStartup,
                      &o.minCwnd1MSS};
    for (size_t i = 0; i < kNames.size(); i++) *fields[i] = requested(kNames[i]);
    return o;
  }
};

}  // namespace quic::congestion
