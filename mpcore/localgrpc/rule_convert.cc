/*
 * Copies rules field by field between protobuf messages and engine records; the two directions are
 * not mirror images, since only the reply side carries connection IDs and the bypass flag.
 */
#include "mpcore/localgrpc/rule_convert.h"

namespace corvane::localgrpc {

std::vector<rule::NativeRule> RulesFromRequest(const ::mpcore::Rules& req) {
  std::vector<rule::NativeRule> out;
  out.reserve(static_cast<size_t>(req.rules_size()));
  for (const auto& r : req.rules()) {
    rule::NativeRule n;
    // The cast goes by number, so both enumerations must keep equal values; a type of 7 that has
    // no name stays 7 instead of being refused.
    n.Type = static_cast<rule::NativeRuleType>(static_cast<int32_t>(r.type()));
    n.Action = static_cast<rule::NativeRuleAction>(static_cast<int32_t>(r.action()));
    const auto& k = r.key();  // the default instance when absent
    n.Key.Priority = k.priority();
    n.Key.SrcIPCIDR = k.srcipcidr();
    n.Key.DstIPCIDR = k.dstipcidr();
    n.Key.SrcPortRange = k.srcportrange();
    n.Key.DstPortRange = k.dstportrange();
    n.Key.Proto = k.proto();
    out.push_back(std::move(n));
  }
  return out;
}

// Appends to `out` without clearing it, so the caller passes a fresh message unless the rules
// should follow those already there.
void RulesToReply(const std::vector<rule::NativeRule>& rules, ::mpcore::Rules* out) {
  for (const auto& n : rules) {
    auto* r = out->add_rules();
    r->set_type(static_cast<::mpcore::RuleType>(static_cast<int32_t>(n.Type)));
    r->set_action(static_cast<::mpcore::RuleAction>(static_cast<int32_t>(n.Action)));
    auto* k = r->mutable_key();
    k->set_priority(n.Key.Priority);
    k->set_srcipcidr(n.Key.SrcIPCIDR);
    k->set_dstipcidr(n.Key.DstIPCIDR);
    k->set_srcportrange(n.Key.SrcPortRange);
    k->set_dstportrange(n.Key.DstPortRange);
    k->set_proto(n.Key.Proto);
    for (const auto& c : n.Cid) r->add_cid()->set_cid(c.Cid);
    r->set_bypass(n.Bypass);
  }
}

}  // namespace corvane::localgrpc
