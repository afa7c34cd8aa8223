#include "quic/undecryptable_packets.h"

#include <gtest/gtest.h>

#include "quic/session_deadlines.h"

namespace quic {
namespace {

// Eleven packets before the handshake: the eleventh is dropped and starts the 500 ms rule,
// which ends the session unless a new level drained the list in time.
TEST(UndecryptablePacketsTest, TenKeptTheEleventhStartsTheGrace) {
  for (bool drained : {false, true}) {
    UndecryptablePackets<int> list;
    SessionTiming t;
    t.handshakeTimeout = base::Duration::Seconds(10);
    t.idleTimeout = base::Duration::Seconds(30);
    t.sessionCreationTime = t.lastNetworkActivityTime = base::Time::FromNanos(1);
    base::Time now = base::Time::FromNanos(1'000'000'000);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(list.Offer(i, false, false), UndecryptableOutcome::kQueued);
    }
    ASSERT_EQ(list.Offer(10, false, false), UndecryptableOutcome::kDroppedFirstOverflow);
    t.tooManyUndecryptableTime = now;
    t.undecryptableQueued = !list.Empty();
    EXPECT_EQ(list.Offer(11, false, true), UndecryptableOutcome::kDroppedFull);
    EXPECT_EQ(NextSessionDeadline(t).at, now + kUndecryptableGrace);
    if (drained) {
      EXPECT_EQ(list.TakeAll().size(), 10u);
    }
    base::Time later = now + base::Duration::Milliseconds(501);
    EXPECT_EQ(SessionTimeoutError(t, later, !list.Empty()).Code(), drained ? 0u : 12u);
  }
  UndecryptablePackets<int> list;
  EXPECT_EQ(list.Offer(1, true, false), UndecryptableOutcome::kDroppedAfterHandshake);
  EXPECT_TRUE(list.Empty());
}

}  // namespace
}  // namespace quic
