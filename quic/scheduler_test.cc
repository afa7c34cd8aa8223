#include "quic/scheduler.h"

#include <gtest/gtest.h>

#include <functional>

#include <mutex>
#include <shared_mutex>

#include "quic/scheduler_fakes.h"

namespace quic {
namespace {

using base::Duration;
constexpr Duration SchMs(int64_t n) { return Duration::Milliseconds(n); }

Scheduler MakeSch(SchPolicy p, bool ignorePotentiallyFailed = false) {
  SchedulerSetup s;
  s.schMode = p;
  s.ignorePotentiallyFailed = ignorePotentiallyFailed;
  return Scheduler(s);
}

// The single path a policy chose (Redundant: the first of its list), as an ID; -1 for none.
int Chosen(const SchedulerSelection& s) {
  if (s.path != nullptr) return s.path->ID();
  return s.paths.empty() ? -1 : s.paths.front()->ID();
}

int Pick(Scheduler& sch, FakeSchedulerPaths& paths, FakeSchedulerSession& sess,
         bool retrans = false) {
  return Chosen(sch.SelectPath(paths.View(), sess, retrans, false, nullptr));
}

constexpr SchPolicy kAllPolicies[] = {SchPolicy::kLowerRTTFirst,
                                      SchPolicy::kRR,
                                      SchPolicy::kHighRemain,
                                      SchPolicy::kECF,
                                      SchPolicy::kWRR,
                                      SchPolicy::kBLEST,
                                      SchPolicy::kFastSwitching,
                                      SchPolicy::kPriorityBasedBonding,
                                      SchPolicy::kPriorityBasedFastSwitching,
                                      SchPolicy::kRedundant,
                                      static_cast<SchPolicy>(7)};

TEST(SchPolicy, NamesAndEnvironmentTexts) {
  const struct {
    int64_t value;
    const char* name;
  } names[] = {{0, "LowerRTTFirst"},
               {1, "RR"},
               {2, "HighRemain"},
               {3, "ECF"},
               {4, "WRR"},
               {5, "BLEST"},
               {6, "FastSwitching"},
               {200, "PriorityBasedBonding"},
               {201, "PriorityBasedFastSwitching"},
               {255, "Redundant"},
               {7, "LowerRTTFirst"},
               {-1, "LowerRTTFirst"},
               {256, "LowerRTTFirst"}};
  for (const auto& n : names) {
    EXPECT_EQ(ToString(static_cast<SchPolicy>(n.value)), n.name) << n.value;
  }
  const struct {
    const char* text;
    SchPolicy want;
  } texts[] = {{"rr", SchPolicy::kRR},
               {"wrr", SchPolicy::kRR},
               {"WRR", SchPolicy::kLowerRTTFirst},
               {"Rr", SchPolicy::kLowerRTTFirst},
               {"highRemain", SchPolicy::kHighRemain},
               {"ecf", SchPolicy::kECF},
               {"blest", SchPolicy::kBLEST},
               {"fastSwitching", SchPolicy::kFastSwitching},
               {"priorityBasedBonding", SchPolicy::kPriorityBasedBonding},
               {"priorityBasedFastSwitching", SchPolicy::kPriorityBasedFastSwitching},
               {"redundant", SchPolicy::kRedundant},
               {"ECF", SchPolicy::kLowerRTTFirst},
               {"redundant ", SchPolicy::kLowerRTTFirst}};
  for (const auto& t : texts) EXPECT_EQ(SchPolicyFromText(t.text), t.want) << t.text;
}

TEST(SchedulerSetup, EnvironmentOverridesTheMode) {
  const struct {
    int64_t mode;
    const char* env;
    const char* want;
  } cases[] = {{4, "", "WRR"},
               {4, "wrr", "RR"},
               {255, "WRR", "LowerRTTFirst"},
               {0, "blest", "BLEST"},
               {7, "", "LowerRTTFirst"}};
  for (const auto& c : cases) {
    SchedulerSetup s;
    s.schMode = static_cast<SchPolicy>(c.mode);
    s.schPolicyEnv = c.env;
    EXPECT_EQ(ToString(Scheduler(s).Policy()), c.want) << c.mode << " " << c.env;
  }
}

// ECF's weight: the default 4 for an unset, empty, zero, non-numeric or negative text.
TEST(SchedulerSetup, ECFBeta) {
  const struct {
    const char* env;
    uint64_t want;
  } cases[] = {{"", 4},
               {"0", 4},
               {"7", 7},
               {"+5", 5},
               {"abc", 4},
               {"3x", 4},
               {"-1", 4},
               {"-9223372036854775808", 4},
               {"99999999999999999999", 4}};
  for (const auto& c : cases) {
    SchedulerSetup s;
    s.schMode = SchPolicy::kECF;
    s.ecfBetaEnv = c.env;
    Scheduler sch(s);
    FakeSchedulerPaths paths;
    paths.Add(0);
    paths.Add(1).SetRTT(SchMs(10)).sendingAllowed = false;
    paths.Add(3).SetRTT(SchMs(40));
    FakeSchedulerSession sess;
    Pick(sch, paths, sess);  // the best is blocked: ECF weighs the second
    EXPECT_EQ(sch.Beta(), c.want) << c.env;
  }
}

// Fewer than two enabled paths: path 0 when it may send (or a retransmission is due), else
// nothing; without path 0 nothing. Two or more: never path 0.
TEST(Scheduler, PathZeroRule) {
  for (SchPolicy p : kAllPolicies) {
    SCOPED_TRACE(ToString(p) + " " + std::to_string(static_cast<int64_t>(p)));
    {
      Scheduler sch = MakeSch(p);
      FakeSchedulerPaths paths;
      paths.Add(0);
      FakeSchedulerSession sess;
      EXPECT_EQ(Pick(sch, paths, sess), 0);
      paths[0].sendingAllowed = paths[0].streamAllowed = false;
      EXPECT_EQ(Pick(sch, paths, sess), -1);
      EXPECT_EQ(Pick(sch, paths, sess, /*retrans=*/true), 0);
    }
    {
      Scheduler sch = MakeSch(p);
      FakeSchedulerPaths paths;
      paths.Add(1).SetRTT(SchMs(10));
      FakeSchedulerSession sess;
      EXPECT_EQ(Pick(sch, paths, sess), -1);
      EXPECT_EQ(Pick(sch, paths, sess, true), -1);
      EXPECT_TRUE(sch.SelectDatagramFlowPath(paths.View(), sess).empty());
    }
    {
      Scheduler sch = MakeSch(p);
      FakeSchedulerPaths paths;
      paths.Add(0).SetRTT(SchMs(1));
      paths.Add(1).SetRTT(SchMs(10));
      FakeSchedulerSession sess;
      EXPECT_EQ(Pick(sch, paths, sess), 1);
      paths[1].sendingAllowed = paths[1].streamAllowed = false;
      EXPECT_NE(Pick(sch, paths, sess), 0);
      EXPECT_NE(Pick(sch, paths, sess, true), 0);
      for (SchedulerPath* x : sch.SelectDatagramFlowPath(paths.View(), sess)) {
        EXPECT_NE(x->ID(), 0);
      }
    }
  }
}

// The priority policies ask path 0's stream gate, the others its general gate.
TEST(Scheduler, PathZeroGateByPolicy) {
  for (SchPolicy p : kAllPolicies) {
    Scheduler sch = MakeSch(p);
    FakeSchedulerPaths paths;
    paths.Add(0).sendingAllowed = false;
    FakeSchedulerSession sess;
    const bool priority =
        p == SchPolicy::kPriorityBasedBonding || p == SchPolicy::kPriorityBasedFastSwitching;
    EXPECT_EQ(Pick(sch, paths, sess), priority ? 0 : -1) << ToString(p);
  }
}

TEST(SchedulerLowerRTTFirst, Table) {
  struct PathSetup {
    protocol::PathID id;
    int64_t rttMs;
    bool allowed = true;
    bool failsLatency = false;
    PathState state = PathState::kOk;
  };
  const struct {
    const char* name;
    std::vector<PathSetup> paths;  // walk order; path 0 is added first
    int64_t maxAggregationMs;
    int want;
    std::vector<protocol::PathID> stops;
  } cases[] = {
      {"lowest wins", {{1, 30}, {3, 20}, {5, 40}}, 10000, 3, {}},
      {"tie keeps the earlier", {{5, 20}, {3, 20}}, 10000, 5, {}},
      {"blocked paths are skipped", {{1, 10, false}, {3, 20}}, 10000, 3, {}},
      {"states 60 and below are no candidates",
       {{1, 10, true, false, PathState::kPotentiallyFailed}, {3, 20}},
       10000,
       3,
       {}},
      {"above the aggregation limit: skipped unless last after sorting",
       {{1, 300}, {3, 500}},
       460,
       1,
       {}},
      {"all above the limit: the lowest is last and exempt", {{1, 600}, {3, 500}}, 460, 3, {}},
      {"latency check offers and skips a path that is not last",
       {{1, 10, true, true}, {3, 20}},
       10000,
       3,
       {1}},
      {"the last candidate is exempt from the latency check",
       {{1, 20}, {3, 10, true, true}},
       10000,
       3,
       {}},
      {"a path without RTT after one with RTT is skipped", {{1, 20}, {3, 0}}, 10000, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler sch = MakeSch(SchPolicy::kLowerRTTFirst);
    FakeSchedulerPaths paths;
    paths.Add(0);
    for (const PathSetup& s : c.paths) {
      FakeSchedulerPath& p = paths.Add(s.id, s.state);
      p.SetRTT(SchMs(s.rttMs));
      p.sendingAllowed = s.allowed;
      p.params.MaxRttDisableAggregation = SchMs(c.maxAggregationMs);
      if (s.failsLatency) {
        p.checkLatestRTT = true;
        p.params.MaxRttThreshold = SchMs(1);
        p.rtt.latestRecord = SchMs(1);
        p.params.LatestRttFactor = 1.5;
      }
    }
    FakeSchedulerSession sess;
    EXPECT_EQ(Pick(sch, paths, sess), c.want);
    EXPECT_EQ(sess.stopOffers, c.stops);
  }
}

// Paths without an RTT sample share by quota: the one given fewer packets goes first.
TEST(Scheduler, QuotaRuleForPathsWithoutRTT) {
  for (SchPolicy p : {SchPolicy::kLowerRTTFirst, SchPolicy::kECF, SchPolicy::kBLEST}) {
    Scheduler sch = MakeSch(p);
    FakeSchedulerPaths paths;
    paths.Add(0);
    paths.Add(1);
    paths.Add(3);
    FakeSchedulerSession sess;
    EXPECT_EQ(Pick(sch, paths, sess), 3) << ToString(p);  // equal quotas: the later replaces
    sch.AddQuota(3);
    EXPECT_EQ(Pick(sch, paths, sess), 1) << ToString(p);
    sch.AddQuota(1);
    sch.AddQuota(1);
    EXPECT_EQ(Pick(sch, paths, sess), 3) << ToString(p);
  }
}

TEST(Scheduler, SwitchCounting) {
  const struct {
    SchPolicy policy;
    bool counts;
  } cases[] = {{SchPolicy::kLowerRTTFirst, true},
               {SchPolicy::kFastSwitching, true},
               {SchPolicy::kPriorityBasedBonding, true},
               {SchPolicy::kPriorityBasedFastSwitching, true},
               {SchPolicy::kRR, false},
               {SchPolicy::kHighRemain, false},
               {SchPolicy::kECF, false},
               {SchPolicy::kBLEST, false},
               {SchPolicy::kRedundant, false}};
  for (const auto& c : cases) {
    Scheduler sch = MakeSch(c.policy);
    FakeSchedulerPaths paths;
    paths.Add(0);
    paths.Add(1).SetRTT(SchMs(10)).priority = 10;
    paths.Add(3).SetRTT(SchMs(20)).priority = 20;
    FakeSchedulerSession sess;
    EXPECT_EQ(Pick(sch, paths, sess), 1);
    EXPECT_EQ(Pick(sch, paths, sess), 1);
    paths[1].state = PathState::kPotentiallyFailed;
    EXPECT_EQ(Pick(sch, paths, sess), 3);
    EXPECT_EQ(sess.switches, c.counts ? 2 : 0) << ToString(c.policy);
    EXPECT_EQ(sch.LastPathID(), c.counts ? 3 : 0) << ToString(c.policy);
  }
}

TEST(Scheduler, RetransmissionShortcut) {
  for (SchPolicy p :
       {SchPolicy::kLowerRTTFirst, SchPolicy::kHighRemain, SchPolicy::kECF, SchPolicy::kBLEST}) {
    Scheduler sch = MakeSch(p);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& lost = paths.Add(1);  // no RTT sample yet
    paths.Add(3).SetRTT(SchMs(5)).sendingAllowed = false;
    paths.Add(5, PathState::kPotentiallyFailed).sendingAllowed = false;
    sch.AddQuota(1);
    sch.AddQuota(1);
    sch.AddQuota(3);
    sch.AddQuota(3);
    sch.AddQuota(5);
    FakeSchedulerSession sess;
    // Path 3 has no lower quota; path 5 has, and is taken whatever its state and gates.
    EXPECT_EQ(Chosen(sch.SelectPath(paths.View(), sess, true, true, &lost)), 5) << ToString(p);
    // Without the stream flag the policy decides as usual (retransmission skips the gate).
    EXPECT_EQ(Chosen(sch.SelectPath(paths.View(), sess, true, false, &lost)),
              p == SchPolicy::kHighRemain ? 1 : 3)
        << ToString(p);
  }
}

TEST(SchedulerRR, LowestQuotaWins) {
  Scheduler sch = MakeSch(SchPolicy::kRR);
  FakeSchedulerPaths paths;
  paths.Add(0);
  paths.Add(1);
  paths.Add(3);
  paths.Add(5);
  FakeSchedulerSession sess;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    int id = Pick(sch, paths, sess);
    order.push_back(id);
    sch.AddQuota(static_cast<protocol::PathID>(id));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 1, 3, 5}));
  paths[0 + 1].sendingAllowed = false;
  EXPECT_EQ(Pick(sch, paths, sess), 3);
  EXPECT_EQ(Pick(sch, paths, sess, /*retrans=*/true), 1);
}

TEST(SchedulerHighRemain, LargestFreeWindow) {
  Scheduler sch = MakeSch(SchPolicy::kHighRemain);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& a = paths.Add(1);
  a.SetRTT(SchMs(10)).cwnd = 10000;
  a.inflight = 12000;  // over the window: remaining 0
  FakeSchedulerPath& b = paths.Add(3);
  b.SetRTT(SchMs(50)).cwnd = 10000;
  b.inflight = 4000;
  FakeSchedulerPath& c = paths.Add(5);  // no RTT: skipped once something is chosen
  c.cwnd = 100000;
  FakeSchedulerSession sess;
  EXPECT_EQ(Pick(sch, paths, sess), 3);
  b.inflight = 10000;
  EXPECT_EQ(Pick(sch, paths, sess), 1);  // equal remaining keeps the first
}

// Fast switching: stay on the current path within the tolerance, switch beyond it.
TEST(SchedulerFastSwitching, Thresholds) {
  const struct {
    const char* name;
    bool autoSwitch;
    int64_t currentMs, bestMs, bestMdevMs;
    int want;
  } cases[] = {
      {"within tolerance: stay (threshold 156ms)", true, 150, 130, 0, 1},
      {"beyond tolerance: switch (threshold 144ms)", true, 150, 120, 0, 3},
      {"deviation share widens the threshold (8/8 + 144ms)", true, 144, 120, 8, 1},
      {"below MinSwitchRTT: stay", true, 99, 10, 0, 1},
      {"without AutoSwitch: stay", false, 500, 10, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler sch = MakeSch(SchPolicy::kFastSwitching);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& cur = paths.Add(1);
    FakeSchedulerPath& best = paths.Add(3);
    FakeSchedulerSession sess;
    sess.autoSwitch = c.autoSwitch;
    sess.minSwitchPathRTT = SchMs(100);
    sess.switchPathTolerance = 1.2;
    cur.SetRTT(SchMs(5));
    best.SetRTT(SchMs(6));
    ASSERT_EQ(Pick(sch, paths, sess), 1);  // path 1 becomes the current path
    cur.SetRTT(SchMs(c.currentMs));
    best.SetRTT(SchMs(c.bestMs));
    best.rtt.latestMeanDeviation = SchMs(c.bestMdevMs);
    EXPECT_EQ(Pick(sch, paths, sess), c.want);
  }
}

TEST(SchedulerFastSwitching, CurrentPath) {
  Scheduler sch = MakeSch(SchPolicy::kFastSwitching);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& a = paths.Add(1);
  FakeSchedulerPath& b = paths.Add(3);
  a.SetRTT(SchMs(10));
  b.SetRTT(SchMs(20));
  FakeSchedulerSession sess;  // no AutoSwitch
  EXPECT_EQ(Pick(sch, paths, sess), 1);
  a.SetRTT(SchMs(900));
  EXPECT_EQ(Pick(sch, paths, sess), 1);  // state 100 keeps it current
  a.sendingAllowed = false;
  EXPECT_EQ(Pick(sch, paths, sess), -1);  // a blocked current gives nothing, not a switch
  a.sendingAllowed = true;
  a.state = PathState::kPotentiallyFailed;
  EXPECT_EQ(Pick(sch, paths, sess), 3);
  a.state = PathState::kOk;
  EXPECT_EQ(Pick(sch, paths, sess), 3);  // back to 100, but 3 is current now
  EXPECT_EQ(sess.switches, 2);
}

// Leaving the current path checks its latency first; a breach gives nothing this time.
TEST(SchedulerFastSwitching, LatencyCheckOnLeaving) {
  Scheduler sch = MakeSch(SchPolicy::kFastSwitching);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& cur = paths.Add(1);
  FakeSchedulerPath& best = paths.Add(3);
  cur.SetRTT(SchMs(5));
  best.SetRTT(SchMs(6));
  FakeSchedulerSession sess;
  sess.autoSwitch = true;
  sess.minSwitchPathRTT = SchMs(100);
  sess.switchPathTolerance = 1.0;
  ASSERT_EQ(Pick(sch, paths, sess), 1);
  cur.SetRTT(SchMs(300));
  best.SetRTT(SchMs(100));
  cur.checkLatestRTT = true;
  cur.params.MaxRttThreshold = SchMs(200);
  cur.rtt.latestRecord = SchMs(100);
  cur.params.LatestRttFactor = 2;  // 300 > 200
  EXPECT_EQ(Pick(sch, paths, sess), -1);
  EXPECT_EQ(sess.stopOffers, (std::vector<protocol::PathID>{1}));
}

// For datagrams the fast-switching gate is the alarm: with two candidates a firing alarm
// offers the path for demotion and refuses it.
TEST(SchedulerFastSwitching, DatagramGate) {
  for (int candidates : {1, 2}) {
    Scheduler sch = MakeSch(SchPolicy::kFastSwitching);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& a = paths.Add(1);
    a.SetRTT(SchMs(10));
    a.alarm = true;
    a.sendingAllowed = false;  // not asked for datagrams
    if (candidates == 2) paths.Add(3).SetRTT(SchMs(20));
    FakeSchedulerSession sess;
    auto got = sch.SelectDatagramFlowPath(paths.View(), sess);
    if (candidates == 1) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]->ID(), 1);
      EXPECT_TRUE(sess.stopOffers.empty());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(sess.stopOffers, (std::vector<protocol::PathID>{1}));
    }
    EXPECT_EQ(a.sendingAsked, 0);
  }
}

TEST(SchedulerPriorityBased, Classes) {
  const struct {
    const char* name;
    SchPolicy policy;
    bool ignore;
    PathState primaryState;
    bool primaryAllowed;
    int want;
  } cases[] = {
      {"blocked primary: none, no fall back", SchPolicy::kPriorityBasedBonding, false,
       PathState::kOk, false, -1},
      {"primary usable", SchPolicy::kPriorityBasedBonding, false, PathState::kOk, true, 1},
      {"primary at 60: the backup class", SchPolicy::kPriorityBasedBonding, false,
       PathState::kPotentiallyFailed, true, 3},
      {"primary at 60 kept when ignoring", SchPolicy::kPriorityBasedBonding, true,
       PathState::kPotentiallyFailed, true, 1},
      {"ignoring: primary at 30 still dropped", SchPolicy::kPriorityBasedBonding, true,
       PathState::kHighLossRate, true, 3},
      {"201 blocked primary: none", SchPolicy::kPriorityBasedFastSwitching, false, PathState::kOk,
       false, -1},
      {"201 primary at 60: the backup", SchPolicy::kPriorityBasedFastSwitching, false,
       PathState::kPotentiallyFailed, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler sch = MakeSch(c.policy, c.ignore);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& backup = paths.Add(3);
    backup.priority = 200;
    backup.SetRTT(SchMs(5));
    FakeSchedulerPath& primary = paths.Add(1, c.primaryState);
    primary.priority = 64;
    primary.SetRTT(SchMs(50));
    primary.sendingAllowed = c.primaryAllowed;
    FakeSchedulerSession sess;
    EXPECT_EQ(Pick(sch, paths, sess), c.want);
  }
}

TEST(SchedulerPriorityBased, OrderWithinAClass) {
  // Bonding: the first path by priority that may send; the last one is exempt from the
  // aggregation limit.
  Scheduler bonding = MakeSch(SchPolicy::kPriorityBasedBonding);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& p5 = paths.Add(5);
  p5.priority = 30;
  FakeSchedulerPath& p1 = paths.Add(1);
  p1.priority = 10;
  FakeSchedulerPath& p3 = paths.Add(3);
  p3.priority = 20;
  for (FakeSchedulerPath* p : {&p1, &p3, &p5})
    p->SetRTT(SchMs(100)).params.MaxRttDisableAggregation = SchMs(50);
  FakeSchedulerSession sess;
  EXPECT_EQ(Pick(bonding, paths, sess), 5);  // 1 and 3 exceed the limit; 5 is last
  p3.params.MaxRttDisableAggregation = SchMs(200);
  EXPECT_EQ(Pick(bonding, paths, sess), 3);
  p3.sendingAllowed = false;
  EXPECT_EQ(Pick(bonding, paths, sess), 5);

  // 201: the first path within its failure delay is taken; if it is blocked, none.
  Scheduler fs = MakeSch(SchPolicy::kPriorityBasedFastSwitching);
  p3.sendingAllowed = true;
  p1.rtt.maxDelayUntilFailed = SchMs(50);  // 100ms > 50ms: passed over
  EXPECT_EQ(Pick(fs, paths, sess), 3);
  p3.sendingAllowed = false;
  EXPECT_EQ(Pick(fs, paths, sess), -1);
  EXPECT_EQ(Pick(fs, paths, sess, /*retrans=*/true), 3);
}

TEST(SchedulerRedundant, TrackedLimitsByMinimumBandwidth) {
  const struct {
    std::vector<uint64_t> bwMiB;  // per candidate, in 2^20 bit/s
    int want;
  } cases[] = {{{20, 300}, 500}, {{50, 300}, 2500},  {{200, 300}, 1250}, {{29, 30}, 500},
               {{30, 99}, 2500}, {{100, 100}, 1250}, {{0, 50}, 2500},    {{}, 500}};
  for (const auto& c : cases) {
    Scheduler sch = MakeSch(SchPolicy::kRedundant);
    FakeSchedulerPaths paths;
    paths.Add(0);
    protocol::PathID id = 1;
    for (uint64_t bw : c.bwMiB) {
      FakeSchedulerPath& p = paths.Add(id);
      id += 2;
      p.redundant = true;
      p.bandwidth = bw << 20;
      p.SetRTT(SchMs(10 * id));
    }
    // A redundant path that is no candidate still gets the limit.
    FakeSchedulerPath& failed = paths.Add(id, PathState::kPotentiallyFailed);
    failed.redundant = true;
    if (c.bwMiB.size() < 1) paths.Add(99, PathState::kPotentiallyFailed);
    FakeSchedulerSession sess;
    sch.SelectPath(paths.View(), sess, false, false, nullptr);
    EXPECT_EQ(failed.allowTracked, c.want) << c.bwMiB.size();
  }
}

// Every copy waits for its own path's window and pacer; the lowest-latency path that may send
// leads, else the last one that may. A round that took lost packets back lets the leader pass
// its window (only the tracked-packet limit and the send queue hold it), never the copies.
TEST(SchedulerRedundant, EachCopyWaitsForItsPathsWindow) {
  struct Case {
    const char* name;
    std::function<void(FakeSchedulerPath& a, FakeSchedulerPath& b, FakeSchedulerPath& c)> setup;
    bool retrans;
    std::vector<int> want;
  };
  auto blocked = [](std::initializer_list<FakeSchedulerPath*> ps) {
    for (FakeSchedulerPath* p : ps) p->redWindowAllowed = false;
  };
  const std::vector<Case> cases = {
      {"all may send", [](auto&, auto&, auto&) {}, false, {3, 1, 5}},
      {"a copy's window is full", [&](auto&, auto&, auto& c) { blocked({&c}); }, false, {3, 1}},
      {"the leader's window is full", [&](auto&, auto& b, auto&) { blocked({&b}); }, false, {5, 1}},
      {"every window is full", [&](auto& a, auto& b, auto& c) { blocked({&a, &b, &c}); }, false, {}},
      {"lost packets: the leader passes its window",
       [&](auto& a, auto& b, auto& c) { blocked({&a, &b, &c}); }, true, {3}},
      {"lost packets, the leader's queue is full",
       [&](auto& a, auto& b, auto& c) {
         blocked({&a, &b, &c});
         b.streamAllowed = false;
       },
       true, {5}},
      {"the leader is no redundant path", [](auto&, auto& b, auto&) { b.redundant = false; }, false, {3}},
      {"copies only on redundant paths",
       [](auto&, auto&, auto& c) { c.redundant = false; }, false, {3, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scheduler sch = MakeSch(SchPolicy::kRedundant);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& a = paths.Add(1);
    FakeSchedulerPath& b = paths.Add(3);
    FakeSchedulerPath& c = paths.Add(5);
    for (FakeSchedulerPath* p : {&a, &b, &c}) p->redundant = true;
    a.SetRTT(SchMs(30));
    b.SetRTT(SchMs(10));
    c.SetRTT(SchMs(20));
    k.setup(a, b, c);
    FakeSchedulerSession sess;
    std::vector<int> got;
    for (SchedulerPath* p : sch.SelectPath(paths.View(), sess, k.retrans, false, nullptr).paths) {
      got.push_back(p->ID());
    }
    EXPECT_EQ(got, k.want);
  }
}

TEST(Scheduler, DatagramPathTable) {
  auto run = [](SchPolicy p, auto setup) {
    Scheduler sch = MakeSch(p);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& a = paths.Add(1, PathState::kHighLossRate);
    FakeSchedulerPath& b = paths.Add(3);
    FakeSchedulerPath& c = paths.Add(5);
    a.SetRTT(SchMs(5));
    b.SetRTT(SchMs(20));
    c.SetRTT(SchMs(10));
    setup(a, b, c);
    FakeSchedulerSession sess;
    std::vector<int> r;
    for (SchedulerPath* x : sch.SelectDatagramFlowPath(paths.View(), sess)) r.push_back(x->ID());
    return r;
  };
  auto none = [](FakeSchedulerPath&, FakeSchedulerPath&, FakeSchedulerPath&) {};
  EXPECT_EQ(run(SchPolicy::kRedundant, none), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(run(SchPolicy::kRR, none), (std::vector<int>{3}));
  EXPECT_EQ(run(SchPolicy::kLowerRTTFirst, none), (std::vector<int>{5}));
  EXPECT_EQ(run(SchPolicy::kRedundant,
                [](FakeSchedulerPath& a, FakeSchedulerPath& b, FakeSchedulerPath&) {
                  a.datagramAllowed = b.datagramAllowed = false;
                }),
            (std::vector<int>{5}));
  // No path can take the frame: an empty list under every policy.
  for (SchPolicy p : kAllPolicies) {
    EXPECT_TRUE(run(p,
                    [](FakeSchedulerPath& a, FakeSchedulerPath& b, FakeSchedulerPath& c) {
                      for (FakeSchedulerPath* x : {&a, &b, &c}) {
                        x->datagramAllowed = x->sendingAllowed = x->streamAllowed = false;
                        x->tooManyOutstanding = true;
                      }
                    })
                    .empty())
        << ToString(p);
  }
}

// A pass re-triggers itself only when it moved datagrams and some are left: a pass that found
// no path must not wake the loop again at once.
TEST(Scheduler, RetriggerAfterSendPass) {
  const struct {
    bool queued, pending, sent, want;
  } cases[] = {{true, false, true, true},
               {true, false, false, false},
               {true, true, true, false},
               {false, false, true, false},
               {false, false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RetriggerAfterSendPass(c.queued, c.pending, c.sent), c.want)
        << c.queued << c.pending << c.sent;
  }
}

TEST(Scheduler, LatencyCheck) {
  const struct {
    bool check;
    int64_t srttUs, thresholdUs, recordUs, congMinUs;
    double minFactor, latestFactor;
    bool fails;
  } cases[] = {
      {true, 15500, 1000, 100000, 10000, 1.55, 100, false},  // 15.5ms is not above 15.5ms
      {true, 15501, 1000, 100000, 10000, 1.55, 100, true},
      {true, 15501, 1000, 0, 10000, 1.55, 100, false},  // no record RTT
      {false, 15501, 1000, 100000, 10000, 1.55, 100, false},
      {true, 15501, 15501, 100000, 10000, 1.55, 100, false},  // not above the threshold
      {true, 30001, 1000, 10000, 100000, 100, 3.0, true},     // by the record RTT
      {true, 30000, 1000, 10000, 100000, 100, 3.0, false},
  };
  for (const auto& c : cases) {
    FakeSchedulerPath p(1);
    p.checkLatestRTT = c.check;
    p.rtt.latestSmoothed = Duration::Microseconds(c.srttUs);
    p.params.MaxRttThreshold = Duration::Microseconds(c.thresholdUs);
    p.rtt.latestRecord = Duration::Microseconds(c.recordUs);
    p.rtt.congestionMin = Duration::Microseconds(c.congMinUs);
    p.params.MinRttFactor = c.minFactor;
    p.params.LatestRttFactor = c.latestFactor;
    EXPECT_EQ(FailsLatencyCheck(p), c.fails) << c.srttUs << " " << c.recordUs;
  }
}

// ECF's hysteresis: after deciding to wait, using the second path needs
// lhs x beta >= rhs x (beta + 1).
TEST(SchedulerECF, WaitingHysteresis) {
  Scheduler sch = MakeSch(SchPolicy::kECF);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& best = paths.Add(1);
  FakeSchedulerPath& second = paths.Add(3);
  best.SetRTT(SchMs(10)).sendingAllowed = false;
  best.cwnd = second.cwnd = 10000;
  second.SetRTT(SchMs(40));
  FakeSchedulerSession sess;
  // lhs = 10ms x (q + 10000) against rhs = 10000 x 40ms, second test 10000 x 20ms against
  // 40ms x q.
  const struct {
    uint64_t queue;
    int want;
    uint64_t waiting;
  } steps[] = {
      {30000, 3, 0},   // lhs = rhs: the second path
      {20000, -1, 1},  // lhs < rhs and 200 < 800: wait
      {30000, -1, 1},  // lhs = rhs, but now lhs x 4 < rhs x 5: still wait
      {40000, 3, 0},   // 50 x 4 >= 40 x 5
      // The first test counts the queue as at least a window: lhs = 10ms x 20000 < rhs; the
      // second takes the queue as it is: 10000 x 20ms >= 40ms x 1000, so the second path, the
      // mark left as it was.
      {1000, 3, 0},
      {5000, 3, 0},   // 200 = 40ms x 5000
      {5001, -1, 1},  // just over: wait
  };
  for (const auto& s : steps) {
    sess.pendingStreamBytes = s.queue;
    EXPECT_EQ(Pick(sch, paths, sess), s.want) << s.queue;
    EXPECT_EQ(sch.Waiting(), s.waiting) << s.queue;
  }
}

// A path's queue is read through the session while the scheduler holds no lock, so a stream
// queue that takes the paths lock cannot deadlock the selection.
TEST(SchedulerECF, StreamQueueAskedWithoutThePathsLock) {
  std::shared_mutex pathsLock;
  Scheduler sch = MakeSch(SchPolicy::kECF);
  FakeSchedulerPaths paths;
  paths.Add(0);
  paths.Add(1).SetRTT(SchMs(10)).sendingAllowed = false;
  paths.Add(3).SetRTT(SchMs(40));
  FakeSchedulerSession sess;
  int asked = 0;
  sess.onPendingStreamBytes = [&] {
    ++asked;
    EXPECT_TRUE(pathsLock.try_lock());  // nobody holds it, reader or writer
    pathsLock.unlock();
  };
  SchedulerPaths view;
  {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    view = paths.View();
  }
  sch.SelectPath(view, sess, false, false, nullptr);
  EXPECT_EQ(asked, 1);
}

// A retransmission may take the best path past its window, but not past the tracked-packet
// limit, where sending would end the session.
TEST(SchedulerECFOrBLEST, RetransmissionKeepsTheTrackedLimit) {
  const struct {
    bool retrans, bestFull, bestAllowed;
    int want;
  } cases[] = {
      {true, false, false, 1},   // the window is passed for the lost data
      {true, true, false, 3},    // at the limit: the second path takes it
      {false, false, false, 3},  // no loss: the policy weighs the second path
      {false, false, true, 1},
      {true, true, true, 1},  // the gate itself allows it
  };
  for (SchPolicy policy : {SchPolicy::kECF, SchPolicy::kBLEST}) {
    for (const auto& c : cases) {
      Scheduler sch = MakeSch(policy);
      FakeSchedulerPaths paths;
      paths.Add(0);
      FakeSchedulerPath& best = paths.Add(1);
      best.SetRTT(SchMs(10));
      best.tooManyOutstanding = c.bestFull;
      best.sendingAllowed = c.bestAllowed;
      paths.Add(3).SetRTT(SchMs(12));
      FakeSchedulerSession sess;
      sess.pendingStreamBytes = 1 << 20;  // ECF: a long queue, worth the second path
      sess.remainingWindow = uint64_t{1} << 40;
      sess.connectionBytesSent = 1;  // BLEST: the remaining window counts
      EXPECT_EQ(Pick(sch, paths, sess, c.retrans), c.want)
          << ToString(policy) << " retrans " << c.retrans << " full " << c.bestFull;
    }
  }
}

TEST(SchedulerBLEST, BestWithoutMicrosecondRTTChoosesNothing) {
  for (int64_t bestNs : {0, 1, 999, 1000}) {
    Scheduler sch = MakeSch(SchPolicy::kBLEST);
    FakeSchedulerPaths paths;
    paths.Add(0);
    paths.Add(3).SetRTT(SchMs(20));  // visited first: becomes best, then second-best
    FakeSchedulerPath& best = paths.Add(1);
    best.SetRTT(Duration::Nanoseconds(bestNs));
    best.sendingAllowed = false;
    FakeSchedulerSession sess;
    sess.remainingWindow = uint64_t{1} << 50;
    sess.connectionBytesSent = 1;  // past the estimate of 0: the remaining window counts
    const int got = Pick(sch, paths, sess);
    if (bestNs == 0) {
      EXPECT_EQ(got, 3);  // an RTT of 0 after one with RTT is no best at all
    } else {
      EXPECT_EQ(got, bestNs < 1000 ? -1 : 3) << bestNs;
    }
  }
}

TEST(SchedulerBLEST, WindowDecides) {
  Scheduler sch = MakeSch(SchPolicy::kBLEST);
  FakeSchedulerPaths paths;
  paths.Add(0);
  FakeSchedulerPath& best = paths.Add(1);
  best.SetRTT(SchMs(10)).sendingAllowed = false;
  best.cwnd = 10000;
  FakeSchedulerPath& second = paths.Add(3);
  second.SetRTT(SchMs(35));
  second.inflight = 5000;
  FakeSchedulerSession sess;
  sess.connectionBytesSent = 1;  // past the estimate of 0: the remaining window counts
  // rtts = 3, X = 2 x (10000 x 3 + 3 x 1460) = 68760; avail = window - 6460.
  sess.remainingWindow = 68760 + 6460;
  EXPECT_EQ(Pick(sch, paths, sess), 3);
  sess.remainingWindow = 68760 + 6459;
  EXPECT_EQ(Pick(sch, paths, sess), -1);
  // The bandwidth term caps the window only while the estimate exceeds the bytes sent.
  sess.remainingWindow = 1 << 30;
  best.bandwidth = 8 * 100000;
  sess.connectionBytesSent = 100000 - 75220;
  EXPECT_EQ(Pick(sch, paths, sess), 3);
  sess.connectionBytesSent = 100000 - 75219;
  EXPECT_EQ(Pick(sch, paths, sess), -1);
  sess.connectionBytesSent = 100000;  // nothing left by the estimate
  EXPECT_EQ(Pick(sch, paths, sess), -1);
  sess.connectionBytesSent = 200000;  // wraps: the remaining window wins
  EXPECT_EQ(Pick(sch, paths, sess), 3);
}

// A state a download over two equal 20 Mbit/s links really had when the faster path was
// blocked. The stream carrying it does not count toward the connection window, which stayed
// at its first 49,152 bytes: compared with that, the second path never fits; compared with
// the window the stream still has, which is what the session reports, it does.
TEST(SchedulerBLEST, EqualLinksUseTheSecondPathWithinTheStreamsWindow) {
  struct Case {
    const char* name;
    uint64_t window;
    int want;
  };
  const Case cases[] = {
      {"the untouched connection window", 49'152, -1},
      {"the stream's own send window", 1'469'290, 1},
  };
  for (const Case& c : cases) {
    Scheduler sch = MakeSch(SchPolicy::kBLEST);
    FakeSchedulerPaths paths;
    paths.Add(0);
    FakeSchedulerPath& fast = paths.Add(3);
    fast.SetRTT(Duration::Microseconds(42'989)).sendingAllowed = false;
    fast.cwnd = 152'785;
    fast.inflight = 152'865;
    fast.bandwidth = 231'470'000;
    FakeSchedulerPath& slow = paths.Add(1);
    slow.SetRTT(Duration::Microseconds(45'791));
    slow.cwnd = 112'110;
    FakeSchedulerSession sess;
    sess.remainingWindow = c.window;
    // rtts = 1, X = 2 x 152,785 = 305,570 bytes.
    EXPECT_EQ(Pick(sch, paths, sess), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quic
