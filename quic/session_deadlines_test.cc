#include "quic/session_deadlines.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quic {
namespace {

using base::Duration;

constexpr Duration Ms(int64_t n) { return Duration::Milliseconds(n); }

struct Fixture {
  base::ManualClock clock;
  base::Time t0 = clock.Now();
  SessionTiming Timing() {
    SessionTiming t;
    t.handshakeTimeout = Ms(1000);
    t.idleTimeout = Ms(2000);
    t.sessionCreationTime = t0;
    t.lastNetworkActivityTime = t0;
    return t;
  }
};

// Two paths held back by their pacers in one pass: the 50 Mbit/s path may send again in
// 0.2 ms, the 10 Mbit/s one in 1.2 ms; the timer must wake for the first, whatever the order
// in which the paths were asked.
TEST(SessionDeadlinesTest, PacingDeadlineIsTheEarliestOfThePass) {
  Fixture f;
  const base::Time fast = f.t0 + Duration::Microseconds(200);
  const base::Time slow = f.t0 + Duration::Microseconds(1200);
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
  Fixture f;
  struct Case {
    const char* name;
    void (*edit)(SessionTiming&, base::Time t0);
    Duration want;  // after t0
    bool pacing;
  };
  const Case cases[] = {
      {"handshake running: the handshake time-out", [](SessionTiming&, base::Time) {}, Ms(1000),
       false},
      {"complete, no keep-alive: the idle lifetime",
       [](SessionTiming& t, base::Time) { t.handshakeComplete = true; }, Ms(2000), false},
      {"complete, keep-alive: half the idle lifetime",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = true;
         t.keepAlive = true;
       },
       Ms(1000), false},
      {"keep-alive already sent: the whole idle lifetime",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = t.keepAlive = t.keepAlivePingSent = true;
       },
       Ms(2000), false},
      {"keep-alive before the handshake: not halved",
       [](SessionTiming& t, base::Time) {
         t.keepAlive = true;
         t.handshakeTimeout = Ms(5000);
       },
       Ms(2000), false},
      {"undecryptable overflow: 500 ms later",
       [](SessionTiming& t, base::Time t0) {
         t.tooManyUndecryptableTime = t0 + Ms(100);
         t.undecryptableQueued = true;
       },
       Ms(600), false},
      {"undecryptable list emptied since its overflow: no deadline of its own",
       [](SessionTiming& t, base::Time t0) { t.tooManyUndecryptableTime = t0 + Ms(100); }, Ms(1000),
       false},
      {"pacing deadline earlier than the rest",
       [](SessionTiming& t, base::Time t0) { t.pacingDeadline = t0 + Ms(3); }, Ms(3), true},
      {"pacing deadline later than the rest is not taken",
       [](SessionTiming& t, base::Time t0) { t.pacingDeadline = t0 + Ms(3000); }, Ms(1000), false},
      {"odd idle lifetime halves toward zero",
       [](SessionTiming& t, base::Time) {
         t.handshakeComplete = t.keepAlive = true;
         t.idleTimeout = Duration::Nanoseconds(3);
       },
       Duration::Nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    SessionTiming t = f.Timing();
    c.edit(t, f.t0);
    SessionDeadline d = NextSessionDeadline(t);
    EXPECT_EQ(d.at - f.t0, c.want) << c.name;
    EXPECT_EQ(d.pacing, c.pacing) << c.name;
  }
  // "Send now" from a path is in the past and wins.
  SessionTiming t = f.Timing();
  t.pacingDeadline = base::Time::FromNanos(std::numeric_limits<int64_t>::min() + 42'000'000);
  EXPECT_TRUE(NextSessionDeadline(t).pacing);
}

TEST(SessionDeadlinesTest, TimeoutsAtTheirInstants) {
  Fixture f;
  struct Case {
    const char* name;
    bool complete;
    Duration at;
    bool undecryptable;
    std::string want;
  };
  const Case cases[] = {
      {"handshake just before", false, Ms(999), false, ""},
      {"handshake at the time-out", false, Ms(1000), false,
       "HandshakeTimeout: Crypto handshake did not complete in time."},
      {"idle just before", true, Ms(1999), false, ""},
      {"idle at the lifetime", true, Ms(2000), false,
       "NetworkIdleTimeout: No recent network activity."},
      {"complete sessions have no handshake time-out", true, Ms(1500), false, ""},
      {"undecryptable at exactly 500 ms is still allowed", false, Ms(600), true, ""},
      {"undecryptable after 500 ms", false, Ms(601), true,
       "DecryptionFailure: too many undecryptable packets received"},
      {"undecryptable list drained in time", false, Ms(900), false, ""},
      {"undecryptable is checked first", false, Ms(1000), true,
       "DecryptionFailure: too many undecryptable packets received"},
  };
  for (const auto& c : cases) {
    SessionTiming t = f.Timing();
    t.handshakeComplete = c.complete;
    t.tooManyUndecryptableTime = f.t0 + Ms(100);
    EXPECT_EQ(SessionTimeoutError(t, f.t0 + c.at, c.undecryptable).Text(), c.want) << c.name;
  }
}

TEST(SessionDeadlinesTest, KeepAliveAtHalfTheIdleLifetime) {
  Fixture f;
  SessionTiming t = f.Timing();
  t.keepAlive = true;
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + Ms(1500)));  // handshake not complete
  t.handshakeComplete = true;
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + Ms(999)));
  EXPECT_TRUE(KeepAliveDue(t, f.t0 + Ms(1000)));
  t.keepAlive = false;
  EXPECT_FALSE(KeepAliveDue(t, f.t0 + Ms(1500)));
}

}  // namespace
}  // namespace quic
