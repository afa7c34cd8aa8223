// Rule records as the control API and the metric service hand them to the rule tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "mpcore/rule/speed_mode.h"

namespace corvane::rule {

// The conditions of a rule; an empty text is no condition. Texts are parsed when the rule is
// added (see rule_tables.h).
struct NativeRuleMatch {
  uint32_t Priority = 0;  // ascending, smaller first
  std::string SrcIPCIDR;  // "addr/len", or a bare address for one host
  std::string DstIPCIDR;
  std::string SrcPortRange;  // "first-last" or one port
  std::string DstPortRange;
  std::string Proto;  // "TCP" or "UDP" exactly; any other text is no condition
};
BASE_GO_RECORD(NativeRuleMatch, Priority, SrcIPCIDR, DstIPCIDR, SrcPortRange, DstPortRange, Proto)

struct NativeRuleCID {
  uint64_t Cid = 0;
};
BASE_GO_RECORD(NativeRuleCID, Cid)

struct NativeRule {
  NativeRuleType Type = NativeRuleType::kUser;
  NativeRuleMatch Key;
  NativeRuleAction Action = NativeRuleAction::kGlobal;
  // Filled only in query and dump results; ignored on input.
  std::vector<NativeRuleCID> Cid;
  // Set and cleared by the metric service per acceleration mode.
  bool Bypass = false;
};
BASE_GO_RECORD(NativeRule, Type, Key, Action, Cid, Bypass)

}  // namespace corvane::rule
