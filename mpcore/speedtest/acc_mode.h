// Acceleration mode numbers and names of the metric service. These differ from the speed
// modes and rule actions of the rule tables (mpcore/rule); the two numberings never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::speedtest {

inline constexpr int kAccModeGlobal = 0;
inline constexpr int kAccModeBonding = 1;
inline constexpr int kAccModeRedundant = 2;
inline constexpr int kAccModeFastSwitching = 3;
inline constexpr int kAccModeDirect = 100;
inline constexpr int kAccModeT2Acc = 101;

inline constexpr std::string_view kModeNameGlobal = "Global";
inline constexpr std::string_view kModeNameBonding = "Bonding";
inline constexpr std::string_view kModeNameRedundant = "Redundant";
inline constexpr std::string_view kModeNameFastSwitching = "FastSwitching";
inline constexpr std::string_view kModeNameDirect = "Direct";
inline constexpr std::string_view kModeNameT2Acc = "T2ACC";

// "Unspec" for a number without a name.
std::string AccModeValue2Name(int mode);
// -1 for a name without a number; letter case counts.
int AccModeName2Value(std::string_view name);
// True for the five names the metric service measures ("Global" is not one).
bool IsModeValid(std::string_view name);

}  // namespace corvane::speedtest
