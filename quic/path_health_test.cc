/*
 * Drives PathHealth through its transitions and checks both the resulting state and the effects it
 * returns. Times are offsets from kT0 passed in as arguments, so no test waits on a real clock.
 * Probe runs one ping and its reply, and Fail puts an ok path into the failed state; the recovery
 * tests combine the two. Tables cover the threshold rules, and one test runs Close on a second
 * thread against the loop's calls.
 */
#include "quic/path_health.h"

#include <gtest/gtest.h>

#include <thread>

namespace quic {
namespace {

using base::Duration;
using base::Time;

constexpr Duration kHealthMs = Duration::Milliseconds(1);
const Time kT0 = Time::FromNanos(1'000'000'000'000);

// The two waits are what the recovery tests measure against: 500 ms for a failed path and 60 s for
// a high-loss one. The RTT threshold and its factors are not set here, so the ACK-step test fills
// them in itself.
handshake::CheckPathParams Params() {
  handshake::CheckPathParams p;
  p.LossRate = 0.1;
  p.MinWaitingWhenPathFailed = Duration::Milliseconds(500);
  p.MaxWaitingWhenPathFailed = Duration::Seconds(60);
  return p;
}

// Sends one probe at `t` and answers it `rtt` later; the effects of the reply.
HealthEffects Probe(PathHealth& h, Time t, Duration rtt, bool client = true) {
  uint16_t seq = h.SendPing(t);
  return h.OnPingReply(seq, t + rtt, Duration(), client);
}

// Demotes an ok path to 60 the way the peer's PATHS frame does.
void Fail(PathHealth& h, Time t) {
  // 3600 s is above the 1800 s limit, so the path becomes failed and not high loss. A failing
  // ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(h.OnPeerRTT(Duration::Seconds(3600), t, true).changed);
  ASSERT_EQ(h.State(), PathState::kPotentiallyFailed);
}

// The probes start 1 s after the failure, past the 500 ms wait, so the number of replies alone
// decides. Each reply takes 10 ms and probes are 20 ms apart, so one is answered before the next
// leaves.
TEST(PathHealth, TenConsecutiveInTimeRepliesRecoverNineDoNot) {
  PathHealth h(PathState::kOk, Params());
  Fail(h, kT0);
  Time t = kT0 + Duration::Seconds(1);  // waiting time passed
  for (int i = 1; i <= 9; ++i) {
    HealthEffects e = Probe(h, t, kHealthMs * 10);
    EXPECT_TRUE(e.rttSample) << i;
    EXPECT_FALSE(e.changed) << i;
    t += kHealthMs * 20;
  }
  EXPECT_EQ(h.State(), PathState::kPotentiallyFailed);
  HealthEffects e = Probe(h, t, kHealthMs * 10);
  EXPECT_TRUE(e.changed);
  EXPECT_EQ(h.State(), PathState::kOk);
  EXPECT_EQ(e.trigger, "PING");
  EXPECT_EQ(e.stateText, "potentiallyOK");
  EXPECT_TRUE(e.report && e.schedulePaths && e.resetLossRateStats && e.clearLatestRecordRTT);
  EXPECT_FALSE(e.resetRTTStats);  // the ping recovery keeps the RTT statistics
  // The recovery uses up the replies that led to it, so the count is back at zero.
  EXPECT_EQ(h.ContOkCount(), 0);
}

// Nine good replies leave the path one short of recovery. A reply after exactly 500 ms is already
// late and wipes them out, so a full ten are needed again.
TEST(PathHealth, LateReplyClearsTheRing) {
  PathHealth h(PathState::kOk, Params());
  Fail(h, kT0);
  Time t = kT0 + Duration::Seconds(1);
  for (int i = 0; i < 9; ++i, t += kHealthMs * 20) Probe(h, t, kHealthMs * 10);
  // No smoothed RTT yet: the window is 500 ms.
  HealthEffects late = Probe(h, t, kHealthMs * 500);
  EXPECT_FALSE(late.rttSample);
  EXPECT_EQ(h.ContOkCount(), 0);
  // The late reply arrived at t + 500 ms, so the next probe has to start after that for time to
  // keep moving forward.
  t += Duration::Seconds(1);
  for (int i = 1; i <= 9; ++i, t += kHealthMs * 20) EXPECT_FALSE(Probe(h, t, kHealthMs * 10).changed) << i;
  EXPECT_TRUE(Probe(h, t, kHealthMs * 10).changed);
}

// Each case gets ten instant replies 1 ms apart, enough to recover, so only the waiting time
// differs. The first case ends 109 ms after the demotion, short of 500 ms, and the third at about
// 30 s, short of 60 s.
TEST(PathHealth, RecoveryWaitsForTheFailureTime) {
  struct Case {
    const char* name;
    Duration peerRTT;   // how the path was degraded
    Duration after;     // first probe after the demotion
    bool recovers;
  } cases[] = {
      {"60 before 500 ms", Duration::Seconds(3600), kHealthMs * 100, false},
      {"60 after 500 ms", Duration::Seconds(3600), kHealthMs * 600, true},
      {"high loss before 60 s", Duration::Seconds(1000), Duration::Seconds(30), false},
      {"high loss after 60 s", Duration::Seconds(1000), Duration::Seconds(61), true},
  };
  for (const auto& c : cases) {
    PathHealth h(PathState::kOk, Params());
    ASSERT_TRUE(h.OnPeerRTT(c.peerRTT, kT0, true).changed) << c.name;
    Time t = kT0 + c.after;
    bool changed = false;
    // Probe stands left of the || so that it runs on every pass. The other way round, the first
    // recovery would short-circuit the remaining probes.
    for (int i = 0; i < 10; ++i, t += kHealthMs) changed = Probe(h, t, Duration()).changed || changed;
    EXPECT_EQ(changed, c.recovers) << c.name;
  }
}

// Both limits are tested to the nanosecond: 1800 s is still high loss and 1 ns more is failed,
// while 600 s does not recover a path and 1 ns less does. canDemote matters for demotions only, so
// a high-loss path recovers without it.
TEST(PathHealth, PeerRTTThresholds) {
  const Duration s = Duration::Seconds(1);
  struct Case {
    PathState from;
    Duration rtt;
    bool canDemote;
    PathState to;
    bool doNothing;
    bool offerEnable;
  } cases[] = {
      {PathState::kOk, s * 1800 + Duration::Nanoseconds(1), true, PathState::kPotentiallyFailed, false, false},
      {PathState::kOk, s * 3600, true, PathState::kPotentiallyFailed, false, false},
      {PathState::kOk, s * 1800, true, PathState::kHighLossRate, false, false},
      {PathState::kOk, s * 600, true, PathState::kHighLossRate, false, false},
      {PathState::kOk, s * 3600, false, PathState::kOk, true, false},
      {PathState::kOk, s * 600, false, PathState::kOk, true, false},
      {PathState::kOk, kHealthMs * 50, true, PathState::kOk, false, false},
      {PathState::kPotentiallyFailed, s * 600 - Duration::Nanoseconds(1), true, PathState::kOk, false, false},
      {PathState::kHighLossRate, kHealthMs * 50, false, PathState::kOk, false, false},
      {PathState::kPotentiallyFailed, s * 3600, true, PathState::kPotentiallyFailed, false, false},
      {PathState::kHighLossRate, s * 3600, true, PathState::kHighLossRate, false, false},
      // A closing path stays closed: its queue is disabled and its task is ending.
      {PathState::kClosed, kHealthMs * 50, true, PathState::kClosed, false, false},
      {PathState::kCandidate, kHealthMs * 50, true, PathState::kCandidate, false, true},
      {PathState::kCandidate, s * 3600, true, PathState::kCandidate, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << Value(c.from) << " rtt " << c.rtt.Nanos() << " demote "
                                    << c.canDemote);
    PathHealth h(c.from, Params());
    HealthEffects e = h.OnPeerRTT(c.rtt, kT0, c.canDemote);
    EXPECT_EQ(h.State(), c.to);
    EXPECT_EQ(e.doNothing, c.doNothing);
    EXPECT_EQ(e.offerEnable, c.offerEnable);
    // Rows that keep their state also check that an offer or a DO NOTHING line is not reported as
    // a change.
    EXPECT_EQ(e.changed, c.from != c.to);
    if (c.doNothing) {
      EXPECT_EQ(e.stateText, "potentiallyFailed");
    }
    // A demotion by the peer's RTT leaves report false, unlike one by RTO or StopSendingPackets.
    if (e.changed && c.to != PathState::kOk) {
      EXPECT_TRUE(e.requeueInflight && e.resetRTTStats && e.candidatesLine);
      EXPECT_FALSE(e.report);
      EXPECT_EQ(h.PotentiallyFailedTime(), kT0);
      EXPECT_EQ(h.IsHighLossRate(), c.to == PathState::kHighLossRate);
      EXPECT_EQ(e.stateText, c.to == PathState::kHighLossRate ? "highLossRate" : "potentiallyFailed");
    }
  }
}

TEST(PathHealth, AClosedPathNeverComesBack) {
  // Nine good replies, then the path manager closes the path, then the tenth reply.
  PathHealth h(PathState::kOk, Params());
  Fail(h, kT0);
  Time t = kT0 + Duration::Seconds(1);
  for (int i = 0; i < 9; ++i, t += kHealthMs) Probe(h, t, Duration());
  // This probe leaves before the close and is answered after it, so the reply that would complete
  // the ten meets a closed path.
  uint16_t seq = h.SendPing(t);
  EXPECT_EQ(h.Close(t), PathState::kPotentiallyFailed);
  EXPECT_FALSE(h.OnPingReply(seq, t, Duration(), true).changed);
  EXPECT_EQ(h.State(), PathState::kClosed);

  // Closed straight from ok, with arguments that would otherwise demote: each call needs kOk or
  // kCandidate as its starting state and finds neither.
  PathHealth ok(PathState::kOk, Params());
  ok.Close(kT0);
  EXPECT_FALSE(ok.StopSendingPackets(kT0).changed);
  EXPECT_FALSE(ok.OnRTO(kT0, false, true, true).changed);
  EXPECT_FALSE(ok.OnPeerRTT(Duration::Seconds(3600), kT0, true).changed);
  EXPECT_FALSE(ok.Enable().ok());
  EXPECT_EQ(ok.State(), PathState::kClosed);
}

// The close may land before, between or after the loop's steps, so only the final state is
// checked. Fifty rounds give the threads different chances to interleave.
TEST(PathHealth, CloseFromAnotherTaskAlwaysWins) {
  // The loop demotes, recovers and probes while the path manager's task closes the path.
  for (int round = 0; round < 50; ++round) {
    PathHealth h(PathState::kOk, Params());
    std::thread closer([&] { h.Close(kT0); });
    Time t = kT0 + Duration::Seconds(1);
    for (int i = 0; i < 30; ++i, t += kHealthMs) {
      // Even passes report 1 s, which recovers a degraded path, and odd passes report 3600 s,
      // which demotes an ok one, so the state keeps moving while Close runs.
      h.OnPeerRTT(Duration::Seconds(i % 2 ? 3600 : 1), t, true);
      Probe(h, t, Duration());
      h.SweepPing(t);
    }
    // Joining first guarantees that Close has finished before the state is read.
    closer.join();
    EXPECT_EQ(h.State(), PathState::kClosed);
  }
}

TEST(PathHealth, EnableAndRefusal) {
  PathHealth h(PathState::kCandidate, Params());
  EXPECT_TRUE(h.Enable().ok());
  EXPECT_EQ(h.State(), PathState::kOk);
  // The path is ok by now and no longer a candidate, so the second call is refused.
  base::Error again = h.Enable();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), "path alreadly enabled");
  h.RefuseEnable();
  EXPECT_EQ(h.State(), PathState::kCandidate);
}

TEST(PathHealth, CandidateAsksToBeEnabledFromTheFifthGoodReply) {
  PathHealth h(PathState::kCandidate, Params());
  Time t = kT0;
  for (int i = 1; i <= 7; ++i, t += kHealthMs) {
    // The request is repeated on the sixth and seventh replies too, because asking does not move
    // the state; only Enable does.
    EXPECT_EQ(Probe(h, t, kHealthMs).askEnable, i >= 5) << i;
  }
  // The server never asks, and an enabled path no longer does.
  PathHealth server(PathState::kCandidate, Params());
  for (int i = 0; i < 6; ++i, t += kHealthMs) EXPECT_FALSE(Probe(server, t, kHealthMs, false).askEnable);
  ASSERT_TRUE(h.Enable().ok());
  EXPECT_FALSE(Probe(h, t, kHealthMs).askEnable);
}

TEST(PathHealth, SweptProbeIsIgnored) {
  PathHealth h(PathState::kOk, Params());
  uint16_t seq = h.SendPing(kT0);
  // After 1001 ms the sweep drops the waiting probe, so the reply at 1200 ms matches nothing and
  // gives neither a sample nor a count.
  h.SweepPing(kT0 + Duration::Milliseconds(1001));
  HealthEffects e = h.OnPingReply(seq, kT0 + Duration::Milliseconds(1200), Duration(), true);
  EXPECT_FALSE(e.rttSample);
  EXPECT_EQ(h.TotalOkCount(), 0u);
}

// The first row meets every condition. Each later row breaks just one of them, so each guard is
// tested alone.
TEST(PathHealth, RetransmissionTimeout) {
  struct Case {
    bool exempt, nothingReceived, canDemote;
    PathState from;
    bool demoted;
  } cases[] = {
      {false, true, true, PathState::kOk, true},
      {true, true, true, PathState::kOk, false},
      {false, false, true, PathState::kOk, false},
      {false, true, false, PathState::kOk, false},
      {false, true, true, PathState::kHighLossRate, false},
  };
  for (const auto& c : cases) {
    PathHealth h(c.from, Params());
    HealthEffects e = h.OnRTO(kT0, c.exempt, c.nothingReceived, c.canDemote);
    EXPECT_EQ(e.changed, c.demoted);
    if (!c.demoted) continue;
    EXPECT_EQ(h.State(), PathState::kPotentiallyFailed);
    EXPECT_EQ(e.trigger, "RTO");
    EXPECT_TRUE(e.report && e.sendProbe && e.schedulePaths && e.resetRTTStats);
  }
}

// The comparisons are strict. At 150 ms both products, 100 × 1.5 and 60 × 2.5, are equalled but
// not exceeded. At 100 ms the products of 15 and 25 ms are exceeded, but the threshold of 100 ms
// is not, so nothing is asked for.
TEST(PathHealth, AckStepDemotionChecks) {
  handshake::CheckPathParams p = Params();
  p.MaxRttThreshold = kHealthMs * 100;
  p.MinRttFactor = 2.5;
  p.LatestRttFactor = 1.5;
  PathHealth h(PathState::kOk, p);
  auto facts = [](Duration s, Duration r, Duration minRtt) {
    DemotionFacts f;
    f.canDemote = true;
    f.checkLatestRTT = true;
    f.latestSmoothedRTT = s;
    f.latestRecordRTT = r;
    f.congestionMinRTT = minRtt;
    return f;
  };
  struct Case {
    const char* name;
    DemotionFacts f;
    const char* trigger;  // empty: no request
  } cases[] = {
      {"above both products", facts(kHealthMs * 200, kHealthMs * 120, kHealthMs * 60), "CheckLatestRTT"},
      // 120 ms × 1.5 = 180 ms, 60 ms × 2.5 = 150 ms: 150 ms breaches only the first.
      {"above the min-RTT product", facts(kHealthMs * 151, kHealthMs * 120, kHealthMs * 60), "CheckLatestRTT"},
      {"at both products", facts(kHealthMs * 150, kHealthMs * 100, kHealthMs * 60), ""},
      {"under the threshold", facts(kHealthMs * 100, kHealthMs * 10, kHealthMs * 10), ""},
      {"no recorded RTT", facts(kHealthMs * 500, Duration(), kHealthMs * 10), ""},
  };
  for (const auto& c : cases) {
    HealthEffects e = h.CheckDemotion(c.f);
    EXPECT_EQ(e.trigger, c.trigger) << c.name;
    // The first character of an empty text is its terminator, so this expects a stop exactly in
    // the rows that name a trigger.
    EXPECT_EQ(e.requestStop, *c.trigger != 0) << c.name;
    EXPECT_FALSE(e.changed) << c.name;
  }
  // These RTTs were enough for a request in the table, so a refusal below comes from the flag
  // being changed.
  DemotionFacts f = facts(kHealthMs * 200, kHealthMs * 120, kHealthMs * 60);
  f.canDemote = false;
  EXPECT_FALSE(h.CheckDemotion(f).requestStop);
  f.canDemote = true;
  f.redundant = true;
  EXPECT_FALSE(h.CheckDemotion(f).requestStop);
  f.redundant = false;
  f.fastSwitching = true;  // the alarm decides, not the latest-RTT check
  EXPECT_FALSE(h.CheckDemotion(f).requestStop);
  f.alarm = true;
  EXPECT_EQ(h.CheckDemotion(f).trigger, "MaybeAlarm");
  // The checks only ask, so the path is still ok after all of them.
  EXPECT_EQ(h.State(), PathState::kOk);
}

TEST(PathHealth, FastSwitchAlarm) {
  // lost 150 ms, failed 460 ms, srtt 100 ms, mdev 20 ms, fraction 1.25: the delay is
  // max(150, 275 + 20) = 295 ms.
  auto alarm = [](Duration sinceActivity) {
    return FastSwitchAlarm(kT0, kT0 + sinceActivity, kHealthMs * 150, kHealthMs * 460, kHealthMs * 100, kHealthMs * 20,
                           1.25);
  };
  // 150 ms passes the least delay, but the larger 295 ms counts. At exactly 295 ms the alarm is
  // still off, because it starts 1 ns later.
  EXPECT_FALSE(alarm(kHealthMs * 150));
  EXPECT_FALSE(alarm(kHealthMs * 295));
  EXPECT_TRUE(alarm(kHealthMs * 296));
  // A 200 ms failure delay caps it.
  auto capped = [](Duration sinceActivity) {
    return FastSwitchAlarm(kT0, kT0 + sinceActivity, kHealthMs * 150, kHealthMs * 200, kHealthMs * 100, kHealthMs * 20,
                           1.25);
  };
  // The cap of 200 ms lies between the least delay of 150 ms and the computed 295 ms, so it sets
  // the limit.
  EXPECT_FALSE(capped(kHealthMs * 200));
  EXPECT_TRUE(capped(kHealthMs * 201));
}

TEST(PathHealth, LossStatsResetEveryMinWaiting) {
  PathHealth h(PathState::kOk, Params());
  EXPECT_TRUE(h.LossStatsResetDue(kT0));
  // A refused call does not move the stamp, so the next one is still measured from kT0 and is due
  // at 500 ms.
  EXPECT_FALSE(h.LossStatsResetDue(kT0 + kHealthMs * 499));
  EXPECT_TRUE(h.LossStatsResetDue(kT0 + kHealthMs * 500));
}

TEST(PathHealth, LossRate) {
  // All three were lost, yet the rate is 0 because fewer than 4 were sent.
  EXPECT_EQ(PathHealth::LossRate(3, 3), 0);
  EXPECT_EQ(PathHealth::LossRate(10, 0), 0);
  EXPECT_DOUBLE_EQ(PathHealth::LossRate(4, 1), 0.25);
}

TEST(PathHealth, PingSchedule) {
  PingScheduleFacts f;
  f.idleLifetime = Duration::Seconds(30);
  f.lastPingSentTime = kT0;
  f.lastPingSchedTime = kT0;
  f.version = 512;
  f.handshakeComplete = true;
  // A quarter of the 30 s idle lifetime is 7.5 s, the first moment at which a ping is forced.
  f.now = kT0 + Duration::Milliseconds(7500);
  EXPECT_EQ(ShouldSendPing(f), (PingDecision{true, true}));  // even with no stream open
  // One millisecond earlier the ping interval has long passed, but no stream or flow is open, so
  // nothing is sent until openStreams becomes 3.
  f.now = kT0 + Duration::Milliseconds(7499);
  EXPECT_EQ(ShouldSendPing(f), PingDecision{});
  f.openStreams = 3;
  EXPECT_EQ(ShouldSendPing(f), (PingDecision{true, false}));
  f.version = 39;
  EXPECT_EQ(ShouldSendPing(f), PingDecision{});
  f.version = 512;
  // Two streams are one too few, so the single flow is what qualifies the session here.
  f.openStreams = 2;
  f.openFlows = 1;
  f.now = kT0 + Duration::Nanoseconds(99'999'999);
  EXPECT_EQ(ShouldSendPing(f), PingDecision{});
  f.now = kT0 + Duration::Nanoseconds(100'000'000);
  EXPECT_EQ(ShouldSendPing(f), (PingDecision{true, false}));
}

}  // namespace
}  // namespace quic
