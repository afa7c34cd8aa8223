// The numbered scheduler policies, their printed names and the SCH_POLICY texts that choose
// one over the configured mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quic {

// Any value may be held; unknown values print and select like kLowerRTTFirst.
enum class SchPolicy : int64_t {
  kLowerRTTFirst = 0,
  kRR = 1,
  kHighRemain = 2,
  kECF = 3,
  kWRR = 4,
  kBLEST = 5,
  kFastSwitching = 6,
  kPriorityBasedBonding = 200,
  kPriorityBasedFastSwitching = 201,
  kRedundant = 255,
};

std::string ToString(SchPolicy p);

// The policy a non-empty SCH_POLICY text selects (exact, case-sensitive); any other text
// selects kLowerRTTFirst. "wrr" is kRR; no text selects kWRR.
SchPolicy SchPolicyFromText(std::string_view text);

}  // namespace quic
