/*
 * Turns a requested run mode and the policy in force into a description of what to change; it
 * touches no scheduler or path itself, so the result takes effect only where a caller applies it.
 */
#include "quic/run_mode_adjust.h"

namespace quic {

RunModeAdjustment AdjustForRunMode(handshake::SchRunningMode mode, SchPolicy current) {
  using L = RunModeAdjustment::Line;
  RunModeAdjustment a;
  auto to = [&](SchPolicy p, L line) {
    // Returning before the line is set keeps an unchanged policy silent; checkLatestRTT is
    // assigned outside this helper, so it survives.
    if (p == current) return;
    a.policy = p;
    a.line = line;
  };
  switch (mode) {
    case handshake::Redundant:
      to(SchPolicy::kRedundant, L::kChangePolicy);
      if (a.policy) a.schMode = static_cast<SchModeValue>(SchPolicy::kRedundant);
      break;
    case handshake::ECF:
      to(SchPolicy::kECF, L::kChangePolicy);
      break;
    case handshake::BLEST:
      to(SchPolicy::kBLEST, L::kChangePolicy);
      break;
    case handshake::CheckLatestRTT:
      a.checkLatestRTT = true;
      a.line = L::kPolicyWith;
      break;
    case handshake::FastSwitching:
      to(SchPolicy::kFastSwitching, L::kSwitching);
      break;
    case handshake::FastSwitchingCheckLatestRTT:
      a.checkLatestRTT = true;
      to(SchPolicy::kFastSwitching, L::kSwitching);
      break;
    case handshake::BondingPriorityBased:
      a.checkLatestRTT = true;
      to(SchPolicy::kPriorityBasedBonding, L::kScheduler);
      break;
    case handshake::FastSwitchingPriorityBased:
      a.checkLatestRTT = true;
      to(SchPolicy::kPriorityBasedFastSwitching, L::kSwitching);
      break;
    // LowRTTFirst and unknown numbers such as 42 land here and keep the current policy, even a
    // non-default one.
    default:
      break;
  }
  return a;
}

}  // namespace quic
