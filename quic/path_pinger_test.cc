#include "quic/path_pinger.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

using base::Duration;
using base::Time;
constexpr Duration ms(int64_t n) { return Duration::Milliseconds(n); }
const Time kStart = Time::FromNanos(1000000000000);

// A path at 60 demoted long ago, with the default waiting times and a 100 ms RTT.
PingReplyContext Degraded() {
  PingReplyContext c;
  c.smoothedRTT = ms(100);
  c.maxRttDisableAggregation = ms(10);
  c.state = PathState::kPotentiallyFailed;
  c.potentiallyFailedTime = kStart - Duration::Seconds(100);
  c.minWaitingWhenPathFailed = ms(500);
  c.maxWaitingWhenPathFailed = Duration::Seconds(60);
  return c;
}

// Probes sent every 10 ms and answered after `rtt`; the results in order.
std::vector<PingReplyResult> Answer(PathPinger& p, Time& now, int n, Duration rtt,
                                    const PingReplyContext& c) {
  std::vector<PingReplyResult> out;
  for (int i = 0; i < n; ++i) {
    uint16_t seq = p.SendPing(now);
    out.push_back(p.OnReply(seq, now + rtt, c));
    now = now + ms(10);
  }
  return out;
}

TEST(PathPinger, TenConsecutiveInTimeRepliesRecover) {
  for (int n : {9, 10}) {
    PathPinger p;
    Time now = kStart;
    auto r = Answer(p, now, n, ms(20), Degraded());
    for (int i = 0; i + 1 < n; ++i) EXPECT_FALSE(r[i].recovered) << i;
    EXPECT_EQ(r.back().recovered, n == 10) << n;
    EXPECT_TRUE(r.back().inTime);
    EXPECT_EQ(r.back().rtt, ms(20));
  }
}

// A late reply clears the ring: recovery needs ten new consecutive in-time replies.
TEST(PathPinger, LateReplyClearsTheRing) {
  PathPinger p;
  Time now = kStart;
  PingReplyContext c = Degraded();
  Answer(p, now, 9, ms(20), c);
  auto late = Answer(p, now, 1, ms(151), c);  // window: 100 ms + 50 ms
  EXPECT_TRUE(late[0].matched);
  EXPECT_FALSE(late[0].inTime);
  EXPECT_EQ(p.ContOkCnt(), 0);
  EXPECT_EQ(p.TotalOkCnt(), 9u);
  auto r = Answer(p, now, 10, ms(20), c);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(r[i].recovered) << i;
  EXPECT_TRUE(r[9].recovered);
  EXPECT_EQ(p.ContOkCnt(), 0);  // recovery resets the pinger
  EXPECT_EQ(p.MinRtt(), PathPinger::kInitialMinRtt);
  EXPECT_EQ(p.TotalOkCnt(), 19u);
}

TEST(PathPinger, WaitingTime) {
  const struct {
    const char* name;
    bool highLoss;
    double lossRate;
    Duration sinceDemotion;
    bool recovered;
  } cases[] = {
      {"min waiting passed", false, 0, Duration::Seconds(1), true},
      {"min waiting not passed", false, 0, ms(400), false},
      {"high loss waits the max", true, 0.1, Duration::Seconds(59), false},
      {"high loss after the max", true, 0.1, Duration::Seconds(61), true},
      {"high loss without a loss threshold waits the min", true, 0, Duration::Seconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathPinger p;
    Time now = kStart;
    PingReplyContext ctx = Degraded();
    ctx.isHighLossRate = c.highLoss;
    ctx.lossRate = c.lossRate;
    ctx.state = c.highLoss ? PathState::kHighLossRate : PathState::kPotentiallyFailed;
    // The tenth reply arrives at kStart + 90 ms + 20 ms.
    ctx.potentiallyFailedTime = kStart + ms(110) - c.sinceDemotion;
    auto r = Answer(p, now, 10, ms(20), ctx);
    EXPECT_EQ(r.back().recovered, c.recovered);
  }
}

// Only degraded states (1 to 99) recover; the ring test is not even run for the others, so
// their ring keeps its order.
TEST(PathPinger, OnlyDegradedStatesRecover) {
  for (PathState s : {PathState::kOk, PathState::kCandidate, PathState::kClosed,
                      PathState::kHighLossRate, PathState::kPotentiallyFailed}) {
    PathPinger p;
    Time now = kStart;
    PingReplyContext c = Degraded();
    c.state = s;
    auto r = Answer(p, now, 10, ms(20), c);
    EXPECT_EQ(r.back().recovered, IsDegraded(s)) << Value(s);
    if (!IsDegraded(s)) {  // unsorted: 0..9, then zeros
      EXPECT_EQ(p.Ring()[0], 0) << Value(s);
      EXPECT_EQ(p.Ring()[9], 9) << Value(s);
    }
  }
}

TEST(PathPinger, AnswerWindow) {
  const struct {
    Duration srtt, maxAgg, window;
  } cases[] = {{Duration(), Duration(), ms(500)},
               {Duration(), ms(600), ms(600)},
               {ms(100), Duration(), ms(150)},
               {ms(100), ms(300), ms(300)},
               {ms(400), ms(300), ms(450)}};
  for (const auto& c : cases) {
    EXPECT_EQ(PathPinger::AnswerWindow(c.srtt, c.maxAgg), c.window);
    // A reply exactly at the end of the window is late.
    for (Duration rtt : {c.window - Duration::Nanoseconds(1), c.window}) {
      PathPinger p;
      PingReplyContext ctx;
      ctx.smoothedRTT = c.srtt;
      ctx.maxRttDisableAggregation = c.maxAgg;
      uint16_t seq = p.SendPing(kStart);
      EXPECT_EQ(p.OnReply(seq, kStart + rtt, ctx).inTime, rtt < c.window);
    }
  }
}

TEST(PathPinger, UnknownSweptAndRepeatedRepliesMatchNothing) {
  PathPinger p;
  PingReplyContext c;
  EXPECT_FALSE(p.OnReply(7, kStart, c).matched);
  uint16_t a = p.SendPing(kStart);
  uint16_t b = p.SendPing(kStart + ms(200));
  EXPECT_TRUE(p.OnReply(a, kStart + ms(10), c).matched);
  EXPECT_FALSE(p.OnReply(a, kStart + ms(11), c).matched);
  // Swept after more than 1 s; a probe exactly 1 s old stays.
  p.Sweep(kStart + ms(1200));
  EXPECT_EQ(p.Awaiting(), 1u);
  p.Sweep(kStart + ms(1201));
  EXPECT_EQ(p.Awaiting(), 0u);
  EXPECT_FALSE(p.OnReply(b, kStart + ms(1202), c).matched);
  // A reply 1.2 s after its probe, with a sweep in between, is ignored.
  uint16_t d = p.SendPing(kStart + ms(2000));
  p.Sweep(kStart + ms(3199));
  EXPECT_FALSE(p.OnReply(d, kStart + ms(3200), c).matched);
}

TEST(PathPinger, SequenceWrapsAndResetKeepsIt) {
  PathPinger p;
  for (int i = 0; i < 65535; ++i) p.SendPing(kStart);
  EXPECT_EQ(p.Sequence(), 65535);
  EXPECT_EQ(p.SendPing(kStart), 65535);
  EXPECT_EQ(p.SendPing(kStart), 0);
  PingReplyContext c;
  EXPECT_TRUE(p.OnReply(0, kStart + ms(7), c).inTime);
  EXPECT_EQ(p.MinRtt(), ms(7));
  p.Reset();
  EXPECT_EQ(p.MinRtt(), ms(50));
  EXPECT_EQ(p.Sequence(), 1);
  EXPECT_EQ(p.TotalOkCnt(), 1u);
  EXPECT_EQ(p.Awaiting(), 65535u);
}

TEST(PathPinger, CandidateAsksToBeEnabledFromTheFifthGoodReply) {
  PathPinger p;
  Time now = kStart;
  PingReplyContext c;
  c.state = PathState::kCandidate;
  auto r = Answer(p, now, 6, ms(20), c);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r[i].enableCandidate, i >= 4) << i;
  c.state = PathState::kOk;
  EXPECT_FALSE(Answer(p, now, 1, ms(20), c)[0].enableCandidate);
}

// The ring after a given number of consecutive good answers with IDs from `first`, and what
// the ring test then says.
TEST(PathPinger, RingExamples) {
  const struct {
    uint16_t first;
    int answers;
    bool ok;
    int checkSeqPos;
  } cases[] = {
      {0, 10, true, 10},  // ten answers: the slots from 10 hold them in order
      {0, 9, false, 9},       {100, 10, true, 10}, {0, 20, true, 0},  // a full ring from slot 0
      {0, 25, true, 5},        // 20..24 overwrote 0..4: sorted, slots 5.. hold 10..19
      {65530, 10, false, 10},  // across the wrap the sort breaks the run
  };
  for (const auto& c : cases) {
    PathPinger p;
    for (int i = 0; i < c.first; ++i) p.SendPing(kStart);
    for (int i = 0; i < c.first; ++i) p.OnReply(static_cast<uint16_t>(i), kStart, {});
    p.Reset();
    Time now = kStart;
    PingReplyContext ctx;  // state 100: no ring test while answering
    Answer(p, now, c.answers, ms(1), ctx);
    EXPECT_EQ(p.CheckSeqPos(), c.checkSeqPos) << c.first << "+" << c.answers;
    EXPECT_EQ(p.CheckIfPathOk(), c.ok) << c.first << "+" << c.answers;
    EXPECT_TRUE(std::is_sorted(p.Ring().begin(), p.Ring().end()));
  }
}

// The sort is kept: an answer after a test overwrites a slot of the sorted ring.
TEST(PathPinger, AnswersAfterATestOverwriteTheSortedRing) {
  PathPinger p;
  Time now = kStart;
  Answer(p, now, 10, ms(1), {});
  ASSERT_TRUE(p.CheckIfPathOk());
  Answer(p, now, 1, ms(1), {});  // ID 10 into slot 10, over the sorted 0
  std::array<uint16_t, 20> want{};
  for (int i = 11; i < 20; ++i) want[i] = static_cast<uint16_t>(i - 10);
  want[10] = 10;
  EXPECT_EQ(p.Ring(), want);
  EXPECT_FALSE(p.CheckIfPathOk());  // sorted again, from slot 11: 2..10, then 0
}

}  // namespace
}  // namespace quic
