/*
 * Exercises the rule tables through their public methods: ordering, duplicates, deletion, queries,
 * text parsing, matching, session IDs, bypass, probe addresses, the dump text and concurrent use.
 * Small helpers build rules, keys and flows so that a test spells out only the values it is about.
 * The tests make their own RuleTables and leave the process-wide engine alone, so they can run in
 * any order. Inside a test the steps often build on each other, and moving one changes what the
 * next ones find.
 */
#include "mpcore/rule/rule_tables.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logger.h"

namespace corvane::rule {
namespace {

NativeRule R(uint32_t prio, NativeRuleAction action, NativeRuleMatch key = {},
             NativeRuleType type = NativeRuleType::kUser) {
  // The argument overwrites whatever priority the key carries, so keys built by Dst can leave it
  // at 0.
  key.Priority = prio;
  return NativeRule{type, key, action, {}, false};
}

NativeRuleMatch Dst(std::string cidr) {
  NativeRuleMatch k;
  k.DstIPCIDR = std::move(cidr);
  return k;
}

// Builds a flow with only its destination side set. To4 also succeeds for IPv4-mapped addresses,
// so those are stored as 4 bytes; without an address DstIP stays empty, which a key's prefix
// condition lets pass.
Metadata Flow(std::optional<base::net::IP> dst, uint16_t dport = 0, uint8_t proto = IPProtoTCP) {
  Metadata m;
  if (dst) {
    auto v4 = dst->To4();
    m.DstIP = v4 ? base::Bytes(v4->begin(), v4->end()) : dst->ToBytes();
    m.DstType = m.DstIP.size() == 4 ? AddrTypeIPv4 : AddrTypeIPv6;
  }
  m.DstPort = dport;
  m.Protocol = proto;
  return m;
}

std::vector<uint32_t> Priorities(const RuleTables& t) {
  std::vector<uint32_t> out;
  // An empty query has no "not found" outcome, so value() also works when both tables are empty.
  auto all = t.GetRules({}).value();
  for (const auto& r : all) out.push_back(r.Key.Priority);
  return out;
}

TEST(RuleTablesTest, InsertKeepsPriorityThenArrivalOrder) {
  RuleTables t;
  auto a = R(10, NativeRuleAction::kBonding, Dst("10.0.0.1"));
  auto b = R(5, NativeRuleAction::kDirect, Dst("10.0.0.2"));
  auto c = R(10, NativeRuleAction::kRedundant, Dst("10.0.0.3"));
  auto big = R(0x80000000u, NativeRuleAction::kDirect, Dst("10.0.0.4"));
  // The priorities arrive as 10, 5, 2^31, 10. The last one has to go in front of the 2^31 rule and
  // behind the first 10, which plain appending would not do.
  auto out = t.AddRules({a, b, big, c});
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.err);
  auto rules = t.GetRules({}).value();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Key.DstIPCIDR, "10.0.0.2");
  EXPECT_EQ(rules[1].Key.DstIPCIDR, "10.0.0.1");
  EXPECT_EQ(rules[2].Key.DstIPCIDR, "10.0.0.3");
  EXPECT_EQ(rules[3].Key.DstIPCIDR, "10.0.0.4");  // unsigned: 2^31 sorts last
}

TEST(RuleTablesTest, DuplicatesByNormalisedText) {
  RuleTables t;
  NativeRuleMatch k;
  k.DstIPCIDR = "10.0.0.1";
  k.DstPortRange = "80";
  // Shows that the base key is accepted; the rows below work on tables of their own.
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, k)}).ok);
  struct Case {
    std::string dst, port;
    bool dup;
  } cases[] = {
      {"10.0.0.1/32", "80-80", true},
      {"10.0.0.1", "80", true},
      {"10.0.0.1/31", "80", false},
      {"10.0.0.0/32", "80", false},  // other text, other rule
  };
  for (const auto& c : cases) {
    NativeRuleMatch q = k;
    q.DstIPCIDR = c.dst;
    q.DstPortRange = c.port;
    // A fresh table for each row, because a row that is no duplicate leaves its rule behind and
    // would upset the expected counts of 1 and 2.
    RuleTables copy;
    ASSERT_TRUE(copy.AddRules({R(1, NativeRuleAction::kDirect, k)}).ok);
    // The action differs from the stored kDirect, so a row marked as duplicate also shows that
    // actions take no part in the test. A skipped duplicate still returns ok true, with the error
    // beside it.
    auto out = copy.AddRules({R(1, NativeRuleAction::kRedundant, q)});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.err.Text(), c.dup ? "rule exists" : "") << c.dst << " " << c.port;
    auto rules = copy.GetRules({}).value();
    EXPECT_EQ(rules.size(), c.dup ? 1u : 2u);
    EXPECT_EQ(rules[0].Action, NativeRuleAction::kDirect);  // the stored action stays in force
  }
}

TEST(RuleTablesTest, BareIPv6IsOneHost) {
  RuleTables t;
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, Dst("2001:db8::1"))}).ok);
  EXPECT_TRUE(t.MatchRule(Flow(base::net::IP::Parse("2001:db8::1"))));
  EXPECT_FALSE(t.MatchRule(Flow(base::net::IP::Parse("2001:db8::2"))));
  // This address shares its first 32 bits with the rule's. If a bare IPv6 text were given the
  // "/32" of IPv4, it would match here.
  EXPECT_FALSE(t.MatchRule(Flow(base::net::IP::Parse("2001:db8:ffff::1"))));
  // Normalised like its compiled form, so the explicit /128 is the same rule and /32 is not.
  EXPECT_EQ(t.AddRules({R(1, NativeRuleAction::kDirect, Dst("2001:db8::1/128"))}).err.Text(),
            "rule exists");
  // The same address with another length is a new rule, so no error is expected although the
  // priority is equal.
  EXPECT_FALSE(t.AddRules({R(1, NativeRuleAction::kDirect, Dst("2001:db8::1/32"))}).err);
  EXPECT_EQ(convertIPCIDR("2001:db8::1"), "2001:db8::1/128");
  EXPECT_EQ(convertIPCIDR("10.0.0.1"), "10.0.0.1/32");
}

TEST(RuleTablesTest, PortRangeTexts) {
  // Each text is tried as a source range and then as a destination range. The expected errors show
  // two ways of parsing: a single port must be a number from end to end, so "8o" fails, while the
  // form with a dash stops reading after its second number, so "80-90abc" passes. The largest
  // accepted end is 65534.
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"1-65535", "sport range is invalid"},
      {"0", "sport range is invalid"},
      {"0-80", "sport range is invalid"},
      {"90-80", "sport range is invalid"},
      {"65535", "sport range is invalid"},
      {"70000", "parse sport range err: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"8o", "parse sport range err: strconv.ParseUint: parsing \"8o\": invalid syntax"},
      {"1-70000", "parse sport range err: parse sport err: unsigned integer overflow on token 70000"},
      {"a-5", "parse sport range err: parse sport err: expected integer"},
      {"80-", "parse sport range err: parse sport err: EOF"},
      {"80 -90", "parse sport range err: parse sport err: input does not match format"},
      {"\n5-6", "parse sport range err: parse sport err: unexpected newline"},
      {"99999999999999999999-1",
       "parse sport range err: parse sport err: strconv.ParseUint: parsing "
       "\"99999999999999999999\": value out of range"},
      {"1-65534", ""},
      {"80", ""},
      {"80-90", ""},
      {"80-90abc", ""},
      {" 80-\xc2\xa0" "90", ""},
  };
  for (const auto& c : cases) {
    NativeRuleMatch k;
    k.SrcPortRange = c.text;
    RuleTables t;
    // When the text is valid this rule stays in the table; the destination rule below has another
    // priority and another field, so it cannot be taken for a duplicate.
    auto out = t.AddRules({R(1, NativeRuleAction::kDirect, k)});
    EXPECT_EQ(out.ok, c.err.empty()) << c.text;
    EXPECT_EQ(out.err.Text(), c.err) << c.text;
    NativeRuleMatch d;
    d.DstPortRange = c.text;
    auto dout = t.AddRules({R(2, NativeRuleAction::kDirect, d)});
    // Derives the destination error from the source one. Only the outer words change, as in "dport
    // range is invalid"; the inner "parse sport err" reads the same for both directions.
    std::string derr = c.err;
    if (derr.starts_with("sport")) derr = "d" + derr.substr(1);
    // 17 is the length of "parse sport range", so the rest of the message, inner error included,
    // is kept as it is.
    if (derr.starts_with("parse sport range")) derr = "parse dport range" + derr.substr(17);
    EXPECT_EQ(dout.err.Text(), derr) << c.text;
  }
}

TEST(RuleTablesTest, AddStopsAtFirstBadRuleAndKeepsEarlierOnes) {
  RuleTables t;
  NativeRuleMatch bad;
  bad.SrcIPCIDR = "10.0.0.300";
  // The bad rule is the second of three: the first stays in the table and the third is never
  // reached, so only priority 1 is left.
  auto out = t.AddRules({R(1, NativeRuleAction::kDirect, Dst("10.0.0.1")),
                         R(2, NativeRuleAction::kDirect, bad),
                         R(3, NativeRuleAction::kDirect, Dst("10.0.0.3"))});
  EXPECT_FALSE(out.ok);
  // The message quotes the text with the "/32" that was added to the bare address before parsing.
  EXPECT_EQ(out.err.Text(), "parse src ip err: invalid CIDR address: 10.0.0.300/32");
  EXPECT_EQ(Priorities(t), std::vector<uint32_t>{1});
  out = t.AddRules({R(4, NativeRuleAction::kDirect, Dst("::1/129"))});
  EXPECT_EQ(out.err.Text(), "parse dst ip err: invalid CIDR address: ::1/129");
  // The key itself is valid, so the call gets past compilation and fails at the table lookup; a
  // bad key would have been reported first.
  out = t.AddRules({R(4, NativeRuleAction::kDirect, Dst("10.0.0.9"), static_cast<NativeRuleType>(2))});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.err.Text(), "unknown rule type 2");
}

TEST(RuleTablesTest, DestinationPrefixes) {
  RuleTables t;
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, Dst("10.1.2.3")),
                          R(2, NativeRuleAction::kRedundant, Dst("10.1.2.3/8"))})
                  .ok);
  struct Case {
    const char* ip;
    std::optional<NativeRuleAction> want;
  } cases[] = {
      {"10.1.2.3", NativeRuleAction::kBonding},
      {"10.1.2.4", NativeRuleAction::kRedundant},
      {"10.255.0.1", NativeRuleAction::kRedundant},
      {"11.0.0.1", std::nullopt},
      {"::ffff:10.1.2.3", NativeRuleAction::kBonding},  // a mapped address is IPv4
      {"2001:db8::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = base::net::IP::Parse(c.ip);
    Metadata m = Flow(ip);
    // Flow has already shortened the mapped address to 4 bytes, so the long form has to be put
    // back for match to see it.
    if (std::string_view(c.ip).starts_with("::ffff:")) m.DstIP = ip->ToBytes();  // keep 16 bytes
    auto got = t.MatchRule(m);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.ip;
    if (got) {
      EXPECT_EQ(got->Action, *c.want) << c.ip;
    }
  }
  Metadata domain;
  domain.DstType = AddrTypeDomain;
  std::string name = "example.test";
  // The 12 bytes of the name are neither empty nor an address. The prefix condition therefore
  // refuses the flow instead of passing it as one without a destination.
  domain.DstIP.assign(name.begin(), name.end());
  EXPECT_FALSE(t.MatchRule(domain));
  EXPECT_TRUE(t.MatchRule(Metadata{}));  // no destination: the prefix is passed
}

TEST(RuleTablesTest, MissingFlowValuesPass) {
  RuleTables t;
  // With no rules there is nothing to accept the flow, however complete it is.
  EXPECT_FALSE(t.MatchRule(Flow(base::net::IP::Parse("10.0.0.1"), 80)));
  NativeRuleMatch k;
  k.DstPortRange = "80-90";
  k.Proto = "UDP";
  k.SrcIPCIDR = "192.168.0.0/16";
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, k)}).ok);
  // No source address, port 0 and protocol 0: all three conditions of the rule are skipped, so the
  // flow matches.
  EXPECT_TRUE(t.MatchRule(Flow(std::nullopt, 0, 0)));
  EXPECT_TRUE(t.MatchRule(Flow(std::nullopt, 85, IPProtoUDP)));
  EXPECT_FALSE(t.MatchRule(Flow(std::nullopt, 85, IPProtoTCP)));
  // Protocol 0 passes, so the refusal comes from the port alone, 91 being one above the range.
  EXPECT_FALSE(t.MatchRule(Flow(std::nullopt, 91, 0)));
  Metadata m = Flow(std::nullopt, 85, 0);
  m.SrcIP = {192, 169, 0, 1};
  EXPECT_FALSE(t.MatchRule(m));
  m.SrcIP = {192, 168, 7, 1};
  EXPECT_TRUE(t.MatchRule(m));
  // The system table is consulted only for system flows.
  m.Type = NativeRuleType::kSystem;
  EXPECT_FALSE(t.MatchRule(m));
}

TEST(RuleTablesTest, DeleteForms) {
  // Puts one rule in each table, so that the counts afterwards tell which table a delete request
  // touched.
  auto fill = [](RuleTables& t) {
    // A failed ASSERT returns from the lambda only; the calling block would go on with the table
    // as it is.
    ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, Dst("10.0.0.1")),
                            R(1, NativeRuleAction::kBonding, Dst("10.0.0.2"),
                              NativeRuleType::kSystem)})
                    .ok);
  };
  // Returns the user count first and the system count second.
  auto sizes = [](const RuleTables& t) {
    auto all = t.GetRules({}).value();
    size_t sys = std::count_if(all.begin(), all.end(),
                               [](const NativeRule& r) { return r.Type == NativeRuleType::kSystem; });
    return std::pair<size_t, size_t>(all.size() - sys, sys);
  };
  {
    RuleTables t;
    fill(t);
    auto out = t.DelRules({});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(sizes(t), std::make_pair(size_t(0), size_t(0)));
  }
  {
    RuleTables t;
    fill(t);
    EXPECT_TRUE(t.DelRules({R(77, NativeRuleAction::kDirect)}).ok);  // empty key: clears user
    EXPECT_EQ(sizes(t), std::make_pair(size_t(0), size_t(1)));
  }
  {
    RuleTables t;
    fill(t);
    EXPECT_TRUE(t.DelRules({R(0, NativeRuleAction::kDirect, {}, NativeRuleType::kAll)}).ok);
    EXPECT_EQ(sizes(t), std::make_pair(size_t(0), size_t(0)));
  }
  {
    RuleTables t;
    fill(t);
    // kAll is accepted only with an empty key, as in the block above. With an address it is
    // refused as an unknown type, and the system rule for that same address stays.
    auto out = t.DelRules({R(1, NativeRuleAction::kDirect, Dst("10.0.0.2"), NativeRuleType::kAll)});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.err.Text(), "unknown rule type -1");
    out = t.DelRules({R(1, NativeRuleAction::kDirect, Dst("10.0.0.9"))});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.err.Text(), "not found such rule");
    out = t.DelRules({R(1, NativeRuleAction::kDirect, Dst("10.0.0.1/32"))});  // action ignored
    EXPECT_TRUE(out.ok);
    EXPECT_FALSE(out.err);
    // The request before removed the last user rule, so the empty table is reported before any
    // search.
    out = t.DelRules({R(1, NativeRuleAction::kDirect, Dst("10.0.0.1"))});
    EXPECT_EQ(out.err.Text(), "rule table is empty");
    // The system rule has outlived all the requests of this block: none of the accepted ones named
    // its table.
    EXPECT_EQ(sizes(t), std::make_pair(size_t(0), size_t(1)));
  }
}

TEST(RuleTablesTest, QueriesAndConnectionIDs) {
  RuleTables t;
  NativeRuleMatch k;
  k.DstIPCIDR = "10.0.0.1";
  k.DstPortRange = "443";
  ASSERT_TRUE(t.AddRules({R(3, NativeRuleAction::kBonding, k),
                          R(4, NativeRuleAction::kDirect, Dst("10.0.0.2")),
                          R(0, NativeRuleAction::kRedundant, Dst("10.0.0.3"),
                            NativeRuleType::kSystem)})
                  .ok);
  // The sessions are filed under a mode and name no rule. The priority 3 rule shows them because
  // its action maps to Bonding.
  t.InsertSession2Rule(SpeedMode::kBonding, 0xab);
  t.InsertSession2Rule(SpeedMode::kBonding, 0xcd);
  NativeRuleMatch q;
  q.DstPortRange = "443-443";
  // Priority 0 is a wildcard here and the action is not compared. The range "443-443" finds the
  // stored "443" because both are normalised first.
  auto got = t.GetRules({R(0, NativeRuleAction::kGlobal, q)});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].Cid.size(), 2u);
  EXPECT_EQ((*got)[0].Cid[1].Cid, 0xcdu);
  // Type -1 searches the system table.
  got = t.GetRules({R(0, NativeRuleAction::kGlobal, {}, NativeRuleType::kAll)});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Key.DstIPCIDR, "10.0.0.3");
  // Two queries finding one rule return it twice; one empty query drops everything.
  got = t.GetRules({R(3, NativeRuleAction::kGlobal), R(0, NativeRuleAction::kGlobal, Dst("10.0.0.1/32"))});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
  got = t.GetRules({R(3, NativeRuleAction::kGlobal), R(9, NativeRuleAction::kGlobal)});
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "not found");
  // Results are copies: the stored records carry no IDs.
  t.RemoveSessionFromRule(SpeedMode::kBonding, 0xab);
  t.RemoveSessionFromRule(SpeedMode::kBonding, 0xab);    // not found: logged, nothing changes
  t.RemoveSessionFromRule(SpeedMode::kRedundant, 0xab);  // no list: logged, nothing changes
  // Only 0xcd is left: the first removal took 0xab, and the two failed ones changed nothing.
  got = t.GetRules({R(3, NativeRuleAction::kGlobal)});
  ASSERT_EQ((*got)[0].Cid.size(), 1u);
  EXPECT_EQ((*got)[0].Cid[0].Cid, 0xcdu);
}

TEST(RuleTablesTest, BypassAndSupportedModes) {
  RuleTables t;
  EXPECT_TRUE(t.GetSupportedModes().empty());
  // The table holds two Bonding user rules, an action number without a name of its own, and a
  // system rule that repeats the first user key. The last one is no duplicate, since each table is
  // searched by itself.
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, Dst("10.0.0.1")),
                          R(2, NativeRuleAction::kBonding, Dst("10.0.0.2")),
                          R(3, static_cast<NativeRuleAction>(9), Dst("10.0.0.3")),
                          R(1, NativeRuleAction::kBonding, Dst("10.0.0.1"), NativeRuleType::kSystem)})
                  .ok);
  // Switches rules by the printed name of their action, in the user table only; the Bonding rule
  // in the system table has to keep false.
  t.SetBypassRules("Bonding", true);
  auto all = t.GetRules({}).value();
  for (const auto& r : all) {
    EXPECT_EQ(r.Bypass, r.Type == NativeRuleType::kUser && r.Action == NativeRuleAction::kBonding);
  }
  // A bypassed rule is still found by matching; the flag merely travels with the returned copy.
  EXPECT_TRUE(t.MatchRule(Flow(base::net::IP::Parse("10.0.0.2")))->Bypass);
  t.SetBypassRules("Unspec", true);
  EXPECT_TRUE(t.MatchRule(Flow(base::net::IP::Parse("10.0.0.3")))->Bypass);
  // Two Bonding rules give one name, and the action numbered 9 appears as "Unspec".
  auto modes = t.GetSupportedModes();
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"Bonding", "Unspec"}));
}

TEST(RuleTablesTest, DumpText) {
  RuleTables t;
  std::string header =
      "Type     Priority SrcIP            SrcPort      DstIP            DstPort      Protocol "
      "Action           Bypass   CIDs\n";
  // With no rules and no probe addresses the dump is the header and one closing blank line; the
  // ProbeAddrs line is left out.
  EXPECT_EQ(t.DumpRules(), header + "\n");
  NativeRuleMatch a;
  a.DstIPCIDR = "10.1.2.3";
  a.DstPortRange = "80-90";
  a.Proto = "TCP";
  NativeRuleMatch b;
  b.SrcIPCIDR = "2001:db8::1";
  NativeRuleMatch c;
  c.SrcPortRange = "40000";
  c.Proto = "UDP";
  // The system rule is printed last despite its priority of 0, because the dump walks the user
  // table first and sorts only within a table.
  ASSERT_TRUE(t.AddRules({R(5, NativeRuleAction::kBonding, a),
                          R(10, static_cast<NativeRuleAction>(7), b),
                          R(0, NativeRuleAction::kDirect, c, NativeRuleType::kSystem)})
                  .ok);
  t.SetBypassRules("Unspec", true);
  t.InsertSession2Rule(SpeedMode::kBonding, 0xabc);
  // IDs are printed in hex, unpadded and in order of insertion, each followed by a space: 0xabc
  // and 0x1f give "abc 1f ".
  t.InsertSession2Rule(SpeedMode::kBonding, 0x1f);
  t.AddProbeAddrs({"192.0.2.7:9000"});
  // Printed by Go's fmt with the same format and values.
  EXPECT_EQ(t.DumpRules(),
            header +
                "0        5        ANY              ANY          10.1.2.3         80-90        TCP  "
                "    Bonding          false    abc 1f \n"
                "0        10       2001:db8::1      ANY          ANY              ANY          ANY  "
                "    Unspec           true     \n"
                "1        0        ANY              40000        ANY              ANY          UDP  "
                "    Direct           false    \n"
                "\nProbeAddrs: 192.0.2.7:9000  \n\n");
}

TEST(RuleTablesTest, ProbeAddressSetIsReplacedWhole) {
  RuleTables t;
  t.AddProbeAddrs({"192.0.2.1:9000", "192.0.2.2:9000"});
  EXPECT_TRUE(t.MatchProbeAddr("192.0.2.2:9000"));
  t.AddProbeAddrs({"192.0.2.3:9000"});
  EXPECT_FALSE(t.MatchProbeAddr("192.0.2.2:9000"));
  EXPECT_TRUE(t.MatchProbeAddr("192.0.2.3:9000"));
  // An empty list is a valid replacement and leaves nothing to match.
  t.AddProbeAddrs({});
  EXPECT_FALSE(t.MatchProbeAddr("192.0.2.3:9000"));
}

// Matching under concurrent writers (run under ThreadSanitizer too).
TEST(RuleTablesTest, ConcurrentMatchAndBypass) {
  RuleTables t;
  ASSERT_TRUE(t.AddRules({R(1, NativeRuleAction::kBonding, Dst("10.0.0.0/8"))}).ok);
  // The writer takes all three locks, and DumpRules nests the other two inside the rules lock,
  // while the main thread keeps matching.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Bypass flips on every round, but matching ignores it and the rule is never removed, so
      // each of the 2000 lookups must hit.
      t.SetBypassRules("Bonding", i % 2 == 0);
      t.InsertSession2Rule(SpeedMode::kBonding, i);
      t.AddProbeAddrs({"192.0.2.1:" + std::to_string(i)});
      (void)t.DumpRules();
    }
  });
  int matched = 0;
  for (int i = 0; i < 2000; ++i) {
    matched += t.MatchRule(Flow(base::net::IP::Parse("10.0.0.1"))).has_value();
    (void)t.MatchProbeAddr("192.0.2.1:5");
  }
  // The thread uses t by reference, so it has to finish before t goes out of scope.
  writer.join();
  EXPECT_EQ(matched, 2000);
}

}  // namespace
}  // namespace corvane::rule

namespace {
// The tables log every change at info; tests keep the output to failures.
const bool kQuietLogs = [] {
  // Runs as the initialiser of a namespace-scope constant, so no test has to set the level itself;
  // the returned value only gives that constant something to hold.
  base::ProcessLogger().SetLevel(base::LogLevel::kWarning);
  return true;
}();
}  // namespace
