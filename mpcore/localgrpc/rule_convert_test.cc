/*
 * Pins down what each conversion direction keeps and what it leaves out, comparing whole engine
 * records as formatted text one way and single message fields the other way.
 */
#include "mpcore/localgrpc/rule_convert.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvane::localgrpc {
namespace {

TEST(RuleConvert, RequestDropsCidAndBypassKeepsOpenEnumValues) {
  ::mpcore::Rules req;
  auto* r = req.add_rules();
  r->set_type(static_cast<::mpcore::RuleType>(-1));
  r->set_action(static_cast<::mpcore::RuleAction>(9));
  // Bypass and the connection ID are set here only to show that they do not reach the engine's
  // record: the expected text has an empty Cid and a false Bypass.
  r->set_bypass(true);
  r->add_cid()->set_cid(77);
  r->mutable_key()->set_priority(5);
  r->mutable_key()->set_dstipcidr("1.2.3.4");
  r->mutable_key()->set_proto("TCP");
  req.add_rules()->set_type(static_cast<::mpcore::RuleType>(7));  // no key at all

  // Through the wire form, as a peer would send it.
  ::mpcore::Rules wire;
  ASSERT_TRUE(wire.ParseFromString(req.SerializeAsString()));
  auto rules = RulesFromRequest(wire);
  ASSERT_EQ(rules.size(), 2u);
  // The type prints as a number and the action as text, so action 9 shows up as Unspec, while the
  // unset action of the second rule is 0 and prints as Global.
  EXPECT_EQ(base::Sprintf("%+v", rules[0]),
            "{Type:-1 Key:{Priority:5 SrcIPCIDR: DstIPCIDR:1.2.3.4 SrcPortRange: DstPortRange: "
            "Proto:TCP} Action:Unspec Cid:[] Bypass:false}");
  EXPECT_EQ(base::Sprintf("%+v", rules[1]),
            "{Type:7 Key:{Priority:0 SrcIPCIDR: DstIPCIDR: SrcPortRange: DstPortRange: Proto:} "
            "Action:Global Cid:[] Bypass:false}");
}

TEST(RuleConvert, ReplyCarriesCidsAndBypass) {
  rule::NativeRule n;
  n.Type = rule::NativeRuleType::kSystem;
  n.Action = rule::NativeRuleAction::kRedundant;
  n.Key.SrcPortRange = "1000-2000";
  // The largest 64-bit value would change if the ID passed through a narrower type on its way to
  // the reply.
  n.Cid = {{0xffffffffffffffffull}, {3}};
  n.Bypass = true;
  ::mpcore::Rules out;
  RulesToReply({n}, &out);
  ASSERT_EQ(out.rules_size(), 1);
  const auto& r = out.rules(0);
  EXPECT_EQ(r.type(), ::mpcore::SYSTEM);
  EXPECT_EQ(r.action(), ::mpcore::Redundant);
  EXPECT_EQ(r.key().srcportrange(), "1000-2000");
  ASSERT_EQ(r.cid_size(), 2);
  EXPECT_EQ(r.cid(0).cid(), 0xffffffffffffffffull);
  EXPECT_EQ(r.cid(1).cid(), 3u);
  EXPECT_TRUE(r.bypass());
}

}  // namespace
}  // namespace corvane::localgrpc
