#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quic::handshake {

// The scheduler's run mode, negotiated in the hello.
using SchRunningMode = int64_t;

inline constexpr SchRunningMode LowRTTFirst = 0;
inline constexpr SchRunningMode Redundant = 1;
inline constexpr SchRunningMode ECF = 2;
inline constexpr SchRunningMode BLEST = 3;
inline constexpr SchRunningMode CheckLatestRTT = 4;
inline constexpr SchRunningMode FastSwitching = 5;
inline constexpr SchRunningMode FastSwitchingCheckLatestRTT = 100;
inline constexpr SchRunningMode BondingPriorityBased = 200;
inline constexpr SchRunningMode FastSwitchingPriorityBased = 201;

// Any value without a name, 0 included, prints "LowRTTFirst".
std::string SchRunningModeString(SchRunningMode m);
// The mode a MODE tag names; "LowRTTFirst" and unknown texts give none.
std::optional<SchRunningMode> SchRunningModeFromWire(std::string_view name);
// Modes that travel in a MODE tag.
bool SchRunningModeOnWire(SchRunningMode m);

}  // namespace quic::handshake
