// The rules engine: the ordered user and system rule tables that decide each new flow's speed
// mode, the probe-address set that marks the metric service's own UDP flows, and the
// per-mode lists of live session connection IDs shown beside the rules. The state is
// process-wide (ProcessRuleTables), starts empty and outlives core restarts; tests make their
// own RuleTables.
//
// Lock order: the rules lock first, then the connection-list or the probe-set lock; never the
// rules lock while holding one of the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "mpcore/rule/match_key.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/rule/native_rule.h"
#include "mpcore/rule/speed_mode.h"

namespace corvane::rule {

// A success flag with an error beside it: true with an error is a partial outcome ("rule
// exists", "rule table is empty", "not found such rule"), not a failure.
struct RuleOutcome {
  bool ok = false;
  base::Error err;
};

class RuleTables {
 public:
  // Stops at the first key that does not compile or rule of unknown type (false); rules
  // before it stay added. A duplicate is skipped with "rule exists".
  RuleOutcome AddRules(std::vector<NativeRule> rules);
  // An empty list clears both tables; a rule without key texts clears its Type's table(s).
  RuleOutcome DelRules(const std::vector<NativeRule>& rules);
  // Copies with Cid filled; "not found" (and nothing) when any query rule finds nothing.
  base::Result<std::vector<NativeRule>> GetRules(const std::vector<NativeRule>& query) const;
  // A copy of the first rule of the flow's table (user for Type 0, system otherwise) whose key
  // accepts the flow, Action and Bypass as read under one lock.
  std::optional<NativeRule> MatchRule(const Metadata& m) const;
  void SetBypassRules(std::string_view mode, bool flag);
  std::vector<std::string> GetSupportedModes() const;
  std::string DumpRules() const;

  // Replaces the set whole; entries are "ip:port" texts compared as text.
  void AddProbeAddrs(const std::vector<std::string>& addrs);
  bool MatchProbeAddr(std::string_view addr) const;

  void InsertSession2Rule(SpeedMode mode, uint64_t cid);
  void RemoveSessionFromRule(SpeedMode mode, uint64_t cid);

 private:
  struct Rule {
    NativeRule orig;
    InnerMatchKey key;
  };
  using Table = std::vector<Rule>;

  Table* TableOf(NativeRuleType t);
  std::vector<NativeRuleCID> lookupSessionIDForRule(const NativeRule& r) const;

  mutable std::shared_mutex rulesMu_;
  Table user_, system_;
  mutable std::shared_mutex probeMu_;
  std::unordered_set<std::string> probeAddrs_;
  mutable std::shared_mutex cidMu_;
  std::map<SpeedMode, std::vector<uint64_t>> modeAssociatedInfo_;
};

// The process-wide engine.
RuleTables& ProcessRuleTables();

}  // namespace corvane::rule
