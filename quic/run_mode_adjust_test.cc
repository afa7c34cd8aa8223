#include "quic/run_mode_adjust.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

using L = RunModeAdjustment::Line;

// Every run mode a client can ask for, from the default policy and from the policy it names.
TEST(RunModeAdjust, EachModeChangesWhatItNames) {
  struct Case {
    handshake::SchRunningMode mode;
    SchPolicy current;
    std::optional<SchPolicy> policy;
    bool checkLatestRTT;
    L line;
  };
  const std::vector<Case> cases = {
      {handshake::LowRTTFirst, SchPolicy::kLowerRTTFirst, std::nullopt, false, L::kNone},
      {handshake::Redundant, SchPolicy::kLowerRTTFirst, SchPolicy::kRedundant, false, L::kChangePolicy},
      {handshake::ECF, SchPolicy::kLowerRTTFirst, SchPolicy::kECF, false, L::kChangePolicy},
      {handshake::BLEST, SchPolicy::kLowerRTTFirst, SchPolicy::kBLEST, false, L::kChangePolicy},
      {handshake::CheckLatestRTT, SchPolicy::kLowerRTTFirst, std::nullopt, true, L::kPolicyWith},
      {handshake::FastSwitching, SchPolicy::kLowerRTTFirst, SchPolicy::kFastSwitching, false, L::kSwitching},
      {handshake::FastSwitchingCheckLatestRTT, SchPolicy::kLowerRTTFirst, SchPolicy::kFastSwitching, true,
       L::kSwitching},
      {handshake::BondingPriorityBased, SchPolicy::kLowerRTTFirst, SchPolicy::kPriorityBasedBonding, true,
       L::kScheduler},
      {handshake::FastSwitchingPriorityBased, SchPolicy::kLowerRTTFirst,
       SchPolicy::kPriorityBasedFastSwitching, true, L::kSwitching},
      // Already there: nothing to change, no line; the path's check still follows the mode.
      {handshake::FastSwitching, SchPolicy::kFastSwitching, std::nullopt, false, L::kNone},
      {handshake::FastSwitchingCheckLatestRTT, SchPolicy::kFastSwitching, std::nullopt, true, L::kNone},
      {handshake::Redundant, SchPolicy::kRedundant, std::nullopt, false, L::kNone},
      {42, SchPolicy::kECF, std::nullopt, false, L::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " from " << static_cast<int>(c.current));
    const RunModeAdjustment a = AdjustForRunMode(c.mode, c.current);
    EXPECT_EQ(a.policy, c.policy);
    // Only a change to Redundant rewrites the mode later streams and flows are made with.
    const bool toRedundant = c.policy == SchPolicy::kRedundant;
    EXPECT_EQ(a.schMode, toRedundant ? std::optional<SchModeValue>(255) : std::nullopt);
    EXPECT_EQ(a.checkLatestRTT, c.checkLatestRTT);
    EXPECT_EQ(a.line, c.line);
  }
}

}  // namespace
}  // namespace quic
