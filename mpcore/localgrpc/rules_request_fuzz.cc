// Arbitrary bytes as the front end's rule requests, through the rules engine and back: every
// request either changes the tables or is refused, and every reply serialises.
#include <cstdint>
#include <string>

#include "mpcore/localgrpc/rule_convert.h"
#include "mpcore/rule/rule_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::mpcore::Rules req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  corvane::rule::RuleTables tables;
  auto rules = corvane::localgrpc::RulesFromRequest(req);
  (void)tables.AddRules(rules);
  auto got = tables.GetRules(rules);
  ::mpcore::RulesResponse resp;
  resp.mutable_response()->set_isok(got.ok());
  if (got.ok()) corvane::localgrpc::RulesToReply(*got, resp.mutable_rules());
  std::string out;
  if (!resp.SerializeToString(&out)) __builtin_trap();
  (void)tables.DelRules(rules);
  return 0;
}
