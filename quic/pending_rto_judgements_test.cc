/*
 * Checks the silence rule at its boundaries and the countdown that releases deferred judgements,
 * including replacement by a later time-out of the same path.
 */
#include "quic/pending_rto_judgements.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

// Milliseconds after a base of one second: At(10) is 1.01 s.
base::Time At(int64_t ms) { return base::Time::FromNanos(1'000'000'000 + ms * 1'000'000); }

TEST(PendingRTOJudgementsTest, SilenceIsArrivalBeforeBothTheSendAndTheAlarm) {
  struct Case {
    const char* name;
    int64_t activity, send, alarm;
    bool silent;
  } cases[] = {
      {"nothing since the send", 100, 200, 400, true},
      {"an arrival after the send", 250, 200, 400, false},
      {"an arrival at the send itself", 200, 200, 400, false},
      {"an arrival after the alarm time", 100, 200, 90, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SilentSinceLastSend(At(c.activity), At(c.send), At(c.alarm)), c.silent) << c.name;
  }
}

// The judgement waits for exactly the packets that were queued when the time-out fired: not
// one more (a backlog that never drains must not hold it for ever), not one fewer.
TEST(PendingRTOJudgementsTest, DueOnceThePacketsWaitingThenAreHandled) {
  PendingRTOJudgements q;
  q.Defer(1, At(10), At(300), 3);
  q.Defer(3, At(20), At(310), 1);
  // The counts go from 3 and 1 to 2 and 0, so path 3 is due first although it was deferred second.
  // Path 1 needs two more packets.
  auto due = q.PacketsHandled(1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, 3);
  EXPECT_EQ(due[0].lastRetransmittableSend, At(20));
  EXPECT_EQ(due[0].alarm, At(310));
  EXPECT_TRUE(q.PacketsHandled(1).empty());
  due = q.PacketsHandled(1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, 1);
  EXPECT_EQ(due[0].lastRetransmittableSend, At(10));
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(q.PacketsHandled(1).empty());
}

TEST(PendingRTOJudgementsTest, ALaterTimeOutOfThePathReplacesItsJudgement) {
  PendingRTOJudgements q;
  q.Defer(1, At(10), At(300), 1);
  q.Defer(1, At(320), At(700), 2);
  // The replaced entry would have been due now; the new count goes from 2 to 1.
  EXPECT_TRUE(q.PacketsHandled(1).empty()) << "the first judgement is gone";
  auto due = q.PacketsHandled(1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].lastRetransmittableSend, At(320));
  EXPECT_EQ(due[0].alarm, At(700));
  EXPECT_TRUE(q.Empty());
}

}  // namespace
}  // namespace quic
