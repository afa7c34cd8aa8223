/*
 * Maps the mode and action numbers to names and an action to its mode, checking the range before
 * each table lookup or cast because the enums may hold unnamed values.
 */
#include "mpcore/rule/speed_mode.h"

namespace corvane::rule {

namespace {
constexpr std::string_view kModeNames[] = {"Global", "Direct", "Bonding", "FastSwitching",
                                           "Redundant"};
// Must match the length of kModeNames: it is the bound that keeps both lookups inside the array.
constexpr int32_t kModeCount = 5;
}  // namespace

std::string_view ToString(SpeedMode m) {
  auto v = static_cast<int32_t>(m);
  return v >= 0 && v < kModeCount ? kModeNames[v] : kModeNames[0];
}

std::string_view ToString(NativeRuleAction a) {
  auto v = static_cast<int32_t>(a);
  return v >= 0 && v < kModeCount ? kModeNames[v] : std::string_view("Unspec");
}

SpeedMode TransferRuleAction2SpeedMode(NativeRuleAction a) {
  auto v = static_cast<int32_t>(a);
  return v >= 1 && v < kModeCount ? static_cast<SpeedMode>(v) : SpeedMode::kGlobal;
}

}  // namespace corvane::rule
