/*
 * Maps policies to printed names and SCH_POLICY texts to policies. The two are not inverses: the
 * texts differ in case from the printed names, so "ECF" read back as a text selects
 * kLowerRTTFirst.
 */
#include "quic/sch_policy.h"

namespace quic {

std::string ToString(SchPolicy p) {
  switch (p) {
    case SchPolicy::kRR:
      return "RR";
    case SchPolicy::kHighRemain:
      return "HighRemain";
    case SchPolicy::kECF:
      return "ECF";
    case SchPolicy::kWRR:
      return "WRR";
    case SchPolicy::kBLEST:
      return "BLEST";
    case SchPolicy::kFastSwitching:
      return "FastSwitching";
    case SchPolicy::kPriorityBasedBonding:
      return "PriorityBasedBonding";
    case SchPolicy::kPriorityBasedFastSwitching:
      return "PriorityBasedFastSwitching";
    case SchPolicy::kRedundant:
      return "Redundant";
    default:
      return "LowerRTTFirst";
  }
}

SchPolicy SchPolicyFromText(std::string_view text) {
  struct Entry {
    std::string_view text;
    SchPolicy policy;
  };
  // The views point at string literals, so a lookup copies and allocates nothing.
  static constexpr Entry kTexts[] = {
      {"rr", SchPolicy::kRR},
      {"wrr", SchPolicy::kRR},
      {"highRemain", SchPolicy::kHighRemain},
      {"ecf", SchPolicy::kECF},
      {"blest", SchPolicy::kBLEST},
      {"fastSwitching", SchPolicy::kFastSwitching},
      {"priorityBasedBonding", SchPolicy::kPriorityBasedBonding},
      {"priorityBasedFastSwitching", SchPolicy::kPriorityBasedFastSwitching},
      {"redundant", SchPolicy::kRedundant},
  };
  for (const Entry& e : kTexts) {
    if (e.text == text) return e.policy;
  }
  // An empty text would end up here too, so the Scheduler constructor tests for empty first and
  // keeps the configured mode in that case.
  return SchPolicy::kLowerRTTFirst;
}

}  // namespace quic
