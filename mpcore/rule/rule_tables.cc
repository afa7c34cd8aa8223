/*
 * Keeps two ordered rule tables, finds the first rule that accepts a flow, and shows session IDs
 * by speed mode beside the rules. Adding a rule compiles its key once and stores it next to the
 * original texts: matching reads the compiled form, while the duplicate, delete and query tests
 * compare normalised texts. Tables must stay sorted by ascending priority, because matching stops
 * at the first hit. Queries and dumps take a second lock while holding the rules lock, so code
 * that nests them the other way round could deadlock.
 */
#include "mpcore/rule/rule_tables.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.h"

namespace corvane::rule {

namespace {

// The duplicate test: key texts after normalisation; action, bypass and type take no part.
bool ExactMatched(const NativeRuleMatch& a, const NativeRuleMatch& b) {
  // Priority takes part, so one address at priorities 1 and 2 makes two rules. Proto is compared
  // as plain text, without normalisation.
  return a.Priority == b.Priority && a.Proto == b.Proto &&
         convertIPCIDR(a.SrcIPCIDR) == convertIPCIDR(b.SrcIPCIDR) &&
         convertPortRange(a.SrcPortRange) == convertPortRange(b.SrcPortRange) &&
         convertIPCIDR(a.DstIPCIDR) == convertIPCIDR(b.DstIPCIDR) &&
         convertPortRange(a.DstPortRange) == convertPortRange(b.DstPortRange);
}

// An empty text or a priority of 0 in the query is a wildcard, so 0 cannot be used to single out
// the rules stored with priority 0. The wildcard works one way only: an empty text in the rule is
// compared like any other.
bool QueryMatched(const NativeRuleMatch& q, const NativeRuleMatch& r) {
  auto field = [](const std::string& qt, const std::string& rt, auto norm) {
    return qt.empty() || norm(qt) == norm(rt);
  };
  auto ip = [](const std::string& s) { return convertIPCIDR(s); };
  auto port = [](const std::string& s) { return convertPortRange(s); };
  return (q.Priority == 0 || q.Priority == r.Priority) && (q.Proto.empty() || q.Proto == r.Proto) &&
         field(q.SrcIPCIDR, r.SrcIPCIDR, ip) && field(q.SrcPortRange, r.SrcPortRange, port) &&
         field(q.DstIPCIDR, r.DstIPCIDR, ip) && field(q.DstPortRange, r.DstPortRange, port);
}

// Priority is left out, so a delete request that carries only a priority counts as empty and
// clears a whole table.
bool isRuleEmpty(const NativeRuleMatch& k) {
  return k.SrcIPCIDR.empty() && k.DstIPCIDR.empty() && k.SrcPortRange.empty() &&
         k.DstPortRange.empty() && k.Proto.empty();
}

std::string_view OrAny(const std::string& s) { return s.empty() ? std::string_view("ANY") : s; }

}  // namespace

// kAll has no table of its own and gives null, as an unknown number does; AddRules and DelRules
// turn that into an error.
RuleTables::Table* RuleTables::TableOf(NativeRuleType t) {
  if (t == NativeRuleType::kUser) return &user_;
  if (t == NativeRuleType::kSystem) return &system_;
  return nullptr;
}

RuleOutcome RuleTables::AddRules(std::vector<NativeRule> rules) {
  std::unique_lock lock(rulesMu_);
  // Holds the latest non-fatal error. A later good rule does not reset it, so one duplicate among
  // five rules still reports "rule exists" with ok true.
  base::Error last;
  for (auto& r : rules) {
    auto key = origRule2InnerMatchKey(r.Key);
    if (!key.ok()) return {false, key.error()};
    LOG_INFO("Add origRule:%+v matchKey:%+v", r, *key);
    Table* t = TableOf(r.Type);
    if (!t) return {false, base::Errorf("unknown rule type %v", r.Type)};
    // The table already holds the rules added earlier in this call, so a repeat within one list is
    // caught too.
    bool dup = std::any_of(t->begin(), t->end(),
                           [&](const Rule& e) { return ExactMatched(e.orig.Key, r.Key); });
    if (dup) {
      last = base::Error::New("rule exists");
      continue;
    }
    // Inserting before the first larger priority puts a rule behind its equals: a new 10 in 5, 10,
    // 20 lands just before 20, so the older 10 is tried first.
    auto pos = std::find_if(t->begin(), t->end(),
                            [&](const Rule& e) { return e.orig.Key.Priority > r.Key.Priority; });
    r.Cid.clear();
    t->insert(pos, Rule{std::move(r), std::move(*key)});
  }
  return {true, last};
}

RuleOutcome RuleTables::DelRules(const std::vector<NativeRule>& rules) {
  std::unique_lock lock(rulesMu_);
  if (rules.empty()) {
    LOG_INFO("Request delete all rules");
    user_.clear();
    system_.clear();
    return {true, {}};
  }
  base::Error last;
  for (const auto& r : rules) {
    LOG_INFO("Delete rule:%+v", r);
    // Must come before TableOf: kAll is accepted only without key texts and would otherwise end as
    // an unknown type.
    if (isRuleEmpty(r.Key)) {
      if (r.Type == NativeRuleType::kAll || r.Type == NativeRuleType::kUser) user_.clear();
      if (r.Type == NativeRuleType::kAll || r.Type == NativeRuleType::kSystem) system_.clear();
      continue;
    }
    Table* t = TableOf(r.Type);
    if (!t) return {false, base::Errorf("unknown rule type %v", r.Type)};
    if (t->empty()) {
      last = base::Error::New("rule table is empty");
      continue;
    }
    // One erase is enough, since AddRules keeps two records with equal normalised keys out of a
    // table.
    auto it = std::find_if(t->begin(), t->end(),
                           [&](const Rule& e) { return ExactMatched(e.orig.Key, r.Key); });
    if (it == t->end()) {
      last = base::Error::New("not found such rule");
      continue;
    }
    t->erase(it);
  }
  return {true, last};
}

// IDs hang on the mode, not on a single rule, so rules whose actions map to the same mode show the
// same list.
std::vector<NativeRuleCID> RuleTables::lookupSessionIDForRule(const NativeRule& r) const {
  std::shared_lock lock(cidMu_);
  std::vector<NativeRuleCID> out;
  auto it = modeAssociatedInfo_.find(TransferRuleAction2SpeedMode(r.Action));
  if (it != modeAssociatedInfo_.end()) {
    for (uint64_t id : it->second) out.push_back(NativeRuleCID{id});
  }
  return out;
}

base::Result<std::vector<NativeRule>> RuleTables::GetRules(
    const std::vector<NativeRule>& query) const {
  std::shared_lock lock(rulesMu_);
  std::vector<NativeRule> out;
  auto take = [&](const Rule& e) {
    out.push_back(e.orig);
    out.back().Cid = lookupSessionIDForRule(e.orig);
  };
  if (query.empty()) {
    LOG_INFO("Request get all rules");
    for (const auto& e : user_) take(e);
    for (const auto& e : system_) take(e);
    return out;
  }
  for (const auto& q : query) {
    const Table& t = q.Type == NativeRuleType::kUser ? user_ : system_;
    size_t before = out.size();
    for (const auto& e : t) {
      if (QueryMatched(q.Key, e.orig.Key)) take(e);
    }
    // The size is compared per query, so hits of an earlier query cannot hide that this one found
    // nothing.
    if (out.size() == before) return base::Error::New("not found");
  }
  return out;
}

// Bypass is not consulted: a bypassed rule still wins over later ones and is returned with its
// flag for the caller to read.
std::optional<NativeRule> RuleTables::MatchRule(const Metadata& m) const {
  std::shared_lock lock(rulesMu_);
  const Table& t = m.Type == NativeRuleType::kUser ? user_ : system_;
  for (const auto& e : t) {
    if (match(e.key, m)) return e.orig;
  }
  return std::nullopt;
}

void RuleTables::SetBypassRules(std::string_view mode, bool flag) {
  std::unique_lock lock(rulesMu_);
  LOG_INFO("[Metric] Set %s rules bypass: %v", mode, flag);
  for (auto& e : user_) {
    // Compares the printed name, so all actions that print as "Unspec" are switched together.
    if (ToString(e.orig.Action) == mode) e.orig.Bypass = flag;
  }
}

std::vector<std::string> RuleTables::GetSupportedModes() const {
  std::shared_lock lock(rulesMu_);
  // The ordered set drops repeated names and returns the rest sorted.
  std::set<std::string_view> seen;
  for (const auto& e : user_) seen.insert(ToString(e.orig.Action));
  return std::vector<std::string>(seen.begin(), seen.end());
}

std::string RuleTables::DumpRules() const {
  static constexpr const char* kLine = "%-8v %-8v %-16v %-12v %-16v %-12v %-8v %-16v %-8v %v\n";
  std::shared_lock lock(rulesMu_);
  std::string out = base::Sprintf(kLine, "Type", "Priority", "SrcIP", "SrcPort", "DstIP",
                                  "DstPort", "Protocol", "Action", "Bypass", "CIDs");
  for (const Table* t : {&user_, &system_}) {
    for (const auto& e : *t) {
      const NativeRule& r = e.orig;
      std::string cids;
      for (const auto& c : lookupSessionIDForRule(r)) base::Appendf(cids, "%x ", c.Cid);
      out += base::Sprintf(kLine, r.Type, r.Key.Priority, OrAny(r.Key.SrcIPCIDR),
                           OrAny(r.Key.SrcPortRange), OrAny(r.Key.DstIPCIDR),
                           OrAny(r.Key.DstPortRange), OrAny(r.Key.Proto), ToString(r.Action),
                           r.Bypass, cids);
    }
  }
  {
    std::shared_lock probeLock(probeMu_);
    if (!probeAddrs_.empty()) {
      std::string addrs;
      for (const auto& a : probeAddrs_) base::Appendf(addrs, "%s ", a);
      out += base::Sprintf("\nProbeAddrs: %s \n", addrs);
    }
  }
  out += "\n";
  return out;
}

void RuleTables::AddProbeAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock lock(probeMu_);
  probeAddrs_ = std::unordered_set<std::string>(addrs.begin(), addrs.end());
}

bool RuleTables::MatchProbeAddr(std::string_view addr) const {
  std::shared_lock lock(probeMu_);
  return probeAddrs_.count(std::string(addr)) > 0;
}

void RuleTables::InsertSession2Rule(SpeedMode mode, uint64_t cid) {
  std::unique_lock lock(cidMu_);
  LOG_INFO("Insert CID %x to %v SpeedModeMap", cid, mode);
  auto& list = modeAssociatedInfo_[mode];
  list.push_back(cid);
  LOG_INFO("Insert CID %x to %v SpeedModeMap ok, current: %x", cid, mode, list);
}

void RuleTables::RemoveSessionFromRule(SpeedMode mode, uint64_t cid) {
  std::unique_lock lock(cidMu_);
  LOG_INFO("Remove CID %x from %v SpeedModeMap", cid, mode);
  auto it = modeAssociatedInfo_.find(mode);
  // An entry stays in the map after its last ID is erased, so this branch means that no session of
  // the mode was ever inserted; an emptied list ends in "not found" below.
  if (it == modeAssociatedInfo_.end()) {
    LOG_ERROR("Remove CID %x from %v SpeedModeMap err: no any CID", cid, mode);
    return;
  }
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), cid);
  if (pos == list.end()) {
    LOG_ERROR("Remove CID %x from %v SpeedModeMap err: not found", cid, mode);
    return;
  }
  // Erases one occurrence; an ID inserted twice needs two removals.
  list.erase(pos);
  LOG_INFO("Remove CID %x from %v SpeedModeMap ok, current: %x", cid, mode, list);
}

RuleTables& ProcessRuleTables() {
  // Allocated once and never deleted, so threads still running during static destruction at exit
  // can go on using it.
  static RuleTables* tables = new RuleTables();
  return *tables;
}

}  // namespace corvane::rule
