// Rules between the control API's messages and the rules engine's records. Enumeration values
// outside the named ones pass unchanged both ways.
#pragma once

#include <vector>

#include "mpcore/proto/mpcore.pb.h"
#include "mpcore/rule/native_rule.h"

namespace corvane::localgrpc {

// A request's rules for the engine: a missing key reads as an empty one; `cid` and `bypass`
// are the engine's to fill, so they are not taken.
std::vector<rule::NativeRule> RulesFromRequest(const ::mpcore::Rules& req);
// The engine's rules for a reply, connection IDs and bypass flag included.
void RulesToReply(const std::vector<rule::NativeRule>& rules, ::mpcore::Rules* out);

}  // namespace corvane::localgrpc
