/*
 * Checks the timer choice, the time-outs and the keep-alive test on hand-built timing state, with
 * no real waiting. The fixture supplies a baseline anchored at one instant, and each case changes
 * only the fields it is about. Expected instants are offsets from that start, chosen at and just
 * beside the limits.
 */
#include "quic/session_deadlines.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quic {
namespace {

using base::Duration;

constexpr Duration DeadlineMs(int64_t n) { return Duration::Milliseconds(n); }

struct DeadlineFixture {
  base::ManualClock clock;
  // Must stay below the clock: members are initialised in declaration order, and this one reads
  // it.
  base::Time t0 = clock.Now();
  // The fields left alone keep their defaults: handshake unfinished, no keep-alive, no overflow
  // and no pacing. The nearest deadline of the baseline is therefore the handshake's, at 1000 ms,
  // ahead of the idle one at 2000 ms.
  SessionTiming Timing() {
    SessionTiming t;
    t.handshakeTimeout = DeadlineMs(1000);
    t.idleTimeout = DeadlineMs(2000);
    t.sessionCreationTime = t0;
    t.lastNetworkActivityTime = t0;
    return t;
  }
};

// Two paths held back by their pacers in one pass: the 50 Mbit/s path may send again in
// 0.2 ms, the 10 Mbit/s one in 1.2 ms; the timer must wake for the first, whatever the order
// in which the paths were asked.
TEST(SessionDeadlinesTest, PacingDeadlineIsTheEarliestOfThePass) {
  DeadlineFixture f;
  const base::Time fast = f.t0 + Duration::Microseconds(200);
  const base::Time slow = f.t0 + Duration::Microseconds(1200);
  // Fast first: 200 us replaces the zero time and 1200 us is not earlier, so it stays. Slow first:
  // 1200 us is taken, then replaced by 200 us.
  for (auto order : {std::pair{fast, slow}, std::pair{slow, fast}}) {
    base::Time d;  // cleared at the start of the pass
    d = EarlierPacingDeadline(d, order.first);
    d = EarlierPacingDeadline(d, order.second);
    EXPECT_EQ(d, fast);
    SessionTiming t = f.Timing();
    t.pacingDeadline = d;
    EXPECT_EQ(NextSessionDeadline(t).at, fast);
  }
}

TEST(SessionDeadlinesTest, TimerChoice) {
  DeadlineFixture f;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; the start time is
    // passed in instead.
    void (*edit)(SessionTiming&, base::Time t0);
    Duration want;  // after t0
    bool pacing;
  };
  const Case cases[] = {
      {"handshake running: the handshake time-out", [](SessionTiming&, base::Time) {}, DeadlineMs(1000),
       false},
      {"complete, no keep-alive: the idle lifetime",
       [](SessionTiming& t, base::Time) { t.handshakeComplete = true; }, DeadlineMs(2000), false},
      {"complete, keep-alive: half the idle lifetime",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = true;
         t.keepAlive = true;
       },
       DeadlineMs(1000), false},
      {"keep-alive already sent: the whole idle lifetime",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = t.keepAlive = t.keepAlivePingSent = true;
       },
       DeadlineMs(2000), false},
      {"keep-alive before the handshake: not halved",
       [](SessionTiming& t, base::Time) {
         t.keepAlive = true;
         // Moves the handshake limit out of the way. With the baseline's 1000 ms, a wrongly halved
         // idle lifetime would also give 1000 ms and the case would prove nothing.
         t.handshakeTimeout = DeadlineMs(5000);
       },
       DeadlineMs(2000), false},
      {"undecryptable overflow: 500 ms later",
       [](SessionTiming& t, base::Time t0) {
         // Overflow at 100 ms plus the grace of 500 ms gives 600 ms, ahead of the handshake's 1000
         // ms.
         t.tooManyUndecryptableTime = t0 + DeadlineMs(100);
         t.undecryptableQueued = true;
       },
       DeadlineMs(600), false},
      {"undecryptable list emptied since its overflow: no deadline of its own",
       [](SessionTiming& t, base::Time t0) { t.tooManyUndecryptableTime = t0 + DeadlineMs(100); }, DeadlineMs(1000),
       false},
      {"pacing deadline earlier than the rest",
       [](SessionTiming& t, base::Time t0) { t.pacingDeadline = t0 + DeadlineMs(3); }, DeadlineMs(3), true},
      {"pacing deadline later than the rest is not taken",
       [](SessionTiming& t, base::Time t0) { t.pacingDeadline = t0 + DeadlineMs(3000); }, DeadlineMs(1000), false},
      {"odd idle lifetime halves toward zero",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = t.keepAlive = true;
         // 3 / 2 truncates to 1 ns.
         t.idleTimeout = Duration::Nanoseconds(3);
       },
       Duration::Nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh baseline, so no change leaks into the next one.
    SessionTiming t = f.Timing();
    c.edit(t, f.t0);
    SessionDeadline d = NextSessionDeadline(t);
    EXPECT_EQ(d.at - f.t0, c.want) << c.name;
    EXPECT_EQ(d.pacing, c.pacing) << c.name;
  }
  // "Send now" from a path is in the past and wins.
  SessionTiming t = f.Timing();
  // A very early instant that is still not the zero time, which would mean that no pacing deadline
  // is set.
  t.pacingDeadline = base::Time::FromNanos(std::numeric_limits<int64_t>::min() + 42'000'000);
  EXPECT_TRUE(NextSessionDeadline(t).pacing);
}

TEST(SessionDeadlinesTest, TimeoutsAtTheirInstants) {
  DeadlineFixture f;
  struct Case {
    const char* name;
    bool complete;
    // How long after t0 the check runs.
    Duration at;
    // Passed as the function's own argument; the field of the same meaning in the timing state is
    // not set here.
    bool undecryptable;
    std::string want;
  };
  const Case cases[] = {
      {"handshake just before", false, DeadlineMs(999), false, ""},
      {"handshake at the time-out", false, DeadlineMs(1000), false,
       "HandshakeTimeout: Crypto handshake did not complete in time."},
      {"idle just before", true, DeadlineMs(1999), false, ""},
      {"idle at the lifetime", true, DeadlineMs(2000), false,
       "NetworkIdleTimeout: No recent network activity."},
      {"complete sessions have no handshake time-out", true, DeadlineMs(1500), false, ""},
      {"undecryptable at exactly 500 ms is still allowed", false, DeadlineMs(600), true, ""},
      {"undecryptable after 500 ms", false, DeadlineMs(601), true,
       "DecryptionFailure: too many undecryptable packets received"},
      {"undecryptable list drained in time", false, DeadlineMs(900), false, ""},
      {"undecryptable is checked first", false, DeadlineMs(1000), true,
       "DecryptionFailure: too many undecryptable packets received"},
  };
  for (const auto& c : cases) {
    SessionTiming t = f.Timing();
    t.handshakeComplete = c.complete;
    // The overflow instant is set in all cases, also those that expect another result. At 2000 ms
    // it is 1900 ms old, well past the grace, yet an empty list keeps it from ending the session.
    // At 600 ms its age is exactly 500 ms and allowed, at 601 ms it is one too many. At 1000 ms
    // the handshake limit is reached as well, so that case shows which check comes first.
    t.tooManyUndecryptableTime = f.t0 + DeadlineMs(100);
    // No error is expected to give an empty text.
    EXPECT_EQ(SessionTimeoutError(t, f.t0 + c.at, c.undecryptable).Text(), c.want) << c.name;
  }
}

TEST(SessionDeadlinesTest, KeepAliveAtHalfTheIdleLifetime) {
  DeadlineFixture f;
  SessionTiming t = f.Timing();
  t.keepAlive = true;
  // 1500 ms is past half of the 2000 ms lifetime, so only the unfinished handshake holds the PING
  // back.
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + DeadlineMs(1500)));  // handshake not complete
  t.handshakeComplete = true;
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + DeadlineMs(999)));
  EXPECT_TRUE(KeepAliveDue(t, f.t0 + DeadlineMs(1000)));
  t.keepAlive = false;
  // The same instant with the handshake complete: now only the switched-off keep-alive makes it
  // false.
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + DeadlineMs(1500)));
}

}  // namespace
}  // namespace quic
