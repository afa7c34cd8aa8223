/*
 * Translates mode numbers to names and back by scanning one table, so the two directions cannot
 * disagree; validity is a separate, narrower list.
 */
#include "mpcore/speedtest/acc_mode.h"

#include <array>
#include <utility>

namespace corvane::speedtest {

namespace {

// Both lookups return the first match, so numbers and names must each be unique.
constexpr std::array<std::pair<int, std::string_view>, 6> kAccModeNames = {{
    {kAccModeGlobal, kModeNameGlobal},
    {kAccModeBonding, kModeNameBonding},
    {kAccModeRedundant, kModeNameRedundant},
    {kAccModeFastSwitching, kModeNameFastSwitching},
    {kAccModeDirect, kModeNameDirect},
    {kAccModeT2Acc, kModeNameT2Acc},
}};

}  // namespace

std::string AccModeValue2Name(int mode) {
  for (const auto& [n, name] : kAccModeNames) {
    if (n == mode) return std::string(name);
  }
  return "Unspec";
}

int AccModeName2Value(std::string_view name) {
  for (const auto& [n, s] : kAccModeNames) {
    if (s == name) return n;
  }
  return -1;
}

bool IsModeValid(std::string_view name) {
  // Does not read the table: a new measured mode must be added here too.
  return name == kModeNameBonding || name == kModeNameRedundant || name == kModeNameFastSwitching ||
         name == kModeNameDirect || name == kModeNameT2Acc;
}

}  // namespace corvane::speedtest
