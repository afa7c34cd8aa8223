// The small vocabulary shared by the rule tables, the flow dispatch, the transport pool and the
// control API: how a flow is carried (SpeedMode), what a rule asks for (NativeRuleAction) and
// which table a rule or flow belongs to (NativeRuleType). All three are plain 32-bit numbers
// that may hold values outside their named ones, because the control API passes them through.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::rule {

enum class SpeedMode : int32_t {
  kGlobal = 0,
  kDirect = 1,
  kBonding = 2,
  kFastSwitching = 3,
  kRedundant = 4,
};

// The mode's name; every other value, negative ones included, reads "Global".
std::string_view ToString(SpeedMode m);

// Numbered exactly like SpeedMode.
enum class NativeRuleAction : int32_t {
  kGlobal = 0,
  kDirect = 1,
  kBonding = 2,
  kFastSwitching = 3,
  kRedundant = 4,
};

// The action's name; every other value reads "Unspec".
std::string_view ToString(NativeRuleAction a);

// Actions 1 to 4 give the mode of the same number, every other action Global.
SpeedMode TransferRuleAction2SpeedMode(NativeRuleAction a);

// Table selector. It has no text form: it prints as its number.
enum class NativeRuleType : int32_t {
  kAll = -1,  // both tables, only where a Part allows it (clearing)
  kUser = 0,
  kSystem = 1,
};

}  // namespace corvane::rule
