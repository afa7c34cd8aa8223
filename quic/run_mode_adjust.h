// What the run mode a client asked for in its hello changes on the gateway when the gateway
// makes that client's paths: the scheduler's policy, the configured mode that streams and
// flows made from then on follow, and the new path's latest-RTT check.
#pragma once

#include <optional>
#include <string>

#include "quic/config.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/sch_policy.h"

namespace quic {

struct RunModeAdjustment {
  std::optional<SchPolicy> policy;  // set only when it differs from the current one
  std::optional<SchModeValue> schMode;  // with the policy: what later streams and flows read
  bool checkLatestRTT = false;      // for the path being made
  // Which of the warning lines goes with the change.
  enum class Line { kNone, kChangePolicy, kPolicyWith, kSwitching, kScheduler } line = Line::kNone;
};

RunModeAdjustment AdjustForRunMode(handshake::SchRunningMode mode, SchPolicy current);

}  // namespace quic
