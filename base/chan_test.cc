/*
 * Exercises channels in both modes, buffered and hand-over, and the ring that stores buffered
 * values. Tests of blocking calls start a task, poll until the channel or the manual clock shows
 * that the call is waiting, and only then act from the main thread; acting sooner could let the
 * call finish on its fast path and leave the wake-up untested. Results are read after a join,
 * except where a test checks that a call is still waiting. Time-outs run on a manual clock, so
 * they fire only when the test advances it.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "quic/test_tools/eventually.h"

namespace base {
namespace {

using quic::test_tools::Eventually;

TEST(Chan, BufferedTrySendAndTryRecvTable) {
  struct Case {
    size_t capacity;
    int sends;
    int accepted;
  };
  // With capacity 4 and six sends, 0 to 3 are accepted and 4 and 5 are refused. Capacity 0 refuses
  // both sends, as no receiver is waiting.
  for (const Case& c : {Case{1, 3, 1}, Case{4, 3, 3}, Case{4, 6, 4}, Case{0, 2, 0}}) {
    Chan<int> ch(c.capacity);
    int accepted = 0;
    for (int i = 0; i < c.sends; ++i) accepted += ch.TrySend(i) ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted) << "capacity " << c.capacity;
    EXPECT_EQ(ch.Size(), static_cast<size_t>(c.accepted));
    EXPECT_EQ(ch.Ready(), c.accepted > 0);
    for (int i = 0; i < c.accepted; ++i) EXPECT_EQ(ch.TryRecv(), i);  // in order
    EXPECT_FALSE(ch.TryRecv());
  }
}

TEST(Chan, TrySendAllSendsWhatFitsAndKeepsTheRest) {
  struct Case {
    size_t capacity;
    int buffered;
    bool closed;
    size_t sent;
  };
  // In the first case one buffered value leaves three free slots: 0, 1 and 2 are sent, while 3 and
  // 4 stay in vs.
  for (const Case& c : {Case{4, 1, false, 3}, Case{8, 0, false, 5}, Case{2, 2, false, 0},
                        Case{4, 0, true, 0}, Case{0, 0, false, 0}}) {
    Chan<std::unique_ptr<int>> ch(c.capacity);
    for (int i = 0; i < c.buffered; ++i) ch.TrySend(std::make_unique<int>(-1));
    if (c.closed) ch.Close();
    std::vector<std::unique_ptr<int>> vs;
    for (int i = 0; i < 5; ++i) vs.push_back(std::make_unique<int>(i));
    EXPECT_EQ(ch.TrySendAll(vs), c.sent) << "capacity " << c.capacity;
    ASSERT_EQ(vs.size(), 5 - c.sent);
    for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(*vs[i], static_cast<int>(c.sent + i));
    EXPECT_EQ(ch.Size(), c.closed ? 0u : c.buffered + c.sent);
    for (int i = 0; i < c.buffered; ++i) EXPECT_EQ(**ch.TryRecv(), -1);
    for (size_t i = 0; i < c.sent; ++i) EXPECT_EQ(**ch.TryRecv(), static_cast<int>(i));
    // The channel is drained by now, so only a close can still make it ready.
    EXPECT_EQ(ch.Ready(), c.closed);
  }
}

TEST(Chan, TrySendAllWakesABlockedReceiver) {
  Chan<int> ch(4);
  std::atomic<int> got{-1};
  // The -2 would show a Recv that came back empty, as distinct from the initial -1 of one that has
  // not returned.
  Task t("recv", [&] { got = ch.Recv().value_or(-2); });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedReceivers() == 1; }));
  std::vector<int> vs{7, 8};
  // Both values go in under a single wake-up; the receiver takes 7 and 8 stays buffered.
  EXPECT_EQ(ch.TrySendAll(vs), 2u);
  t.Join();
  EXPECT_EQ(got.load(), 7);
  EXPECT_EQ(ch.TryRecv(), 8);
}

TEST(Chan, CloseKeepsBufferedValuesThenReportsClosed) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_FALSE(ch.Recv());  // closed and drained: does not block
  EXPECT_TRUE(ch.Ready());  // a closed channel stays ready for a Select
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  Task t("sender", [&] { sent = ch.Send(2); });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
  EXPECT_FALSE(sent);
  // Taking 1 frees the only slot and wakes the sender; the next Recv waits for 2 if it has not
  // arrived yet.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.Join();
  EXPECT_TRUE(sent);
}

TEST(Chan, HandOverPassesValueDirectly) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  Task t("sender", [&] { sent = ch.Send(5); });
  ASSERT_TRUE(Eventually([&] { return ch.Ready(); }));  // the sender's offer is visible
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryRecv(), 5);
  t.Join();
  EXPECT_TRUE(sent);

  // TrySend succeeds for a receiver blocked in Recv.
  std::optional<int> got;
  Task r("receiver", [&] { got = ch.Recv(); });
  // TrySend itself is polled because it is refused until the receiver has queued itself under the
  // lock. A refused value is dropped, so 9 arrives once.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(9); }));
  r.Join();
  EXPECT_EQ(got, 9);
}

TEST(Chan, CloseWakesEveryWaiterSendersIncluded) {
  constexpr int kEach = 4;
  for (size_t capacity : {size_t{0}, size_t{2}}) {
    Chan<int> full(capacity);  // senders block here
    // A buffered channel must be full before its senders block; with capacity 0 this loop does
    // nothing and the senders block on their offers.
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(full.TrySend(100));
    Chan<int> empty(capacity);  // receivers block here
    std::atomic<int> send_false{0}, recv_empty{0}, until_empty{0};
    // Never advanced, so the RecvUntil calls below can end only through the close.
    ManualClock clock;
    TaskSet tasks;
    for (int i = 0; i < kEach; ++i) {
      tasks.Spawn("s" + std::to_string(i), [&, i] {
        if (!full.Send(i)) ++send_false;
      });
      tasks.Spawn("r" + std::to_string(i), [&] {
        if (!empty.Recv()) ++recv_empty;
      });
      tasks.Spawn("u" + std::to_string(i), [&] {
        if (!empty.RecvUntil(clock.Now() + kHour, clock)) ++until_empty;
      });
    }
    // Each of the four rounds parks one sender on full and two receivers on empty, Recv and
    // RecvUntil, hence 4 and 8.
    ASSERT_TRUE(Eventually(
        [&] { return full.BlockedSenders() == kEach && empty.BlockedReceivers() == 2 * kEach; }));
    full.Close();
    empty.Close();
    tasks.JoinAll();
    EXPECT_EQ(send_false, kEach) << capacity;
    EXPECT_EQ(recv_empty, kEach) << capacity;
    EXPECT_EQ(until_empty, kEach) << capacity;
    EXPECT_EQ(full.Size(), capacity);  // buffered values survive the close
  }
}

TEST(Chan, RecvUntilTimesOutOnTheManualClock) {
  ManualClock clock;
  Chan<int> ch(1);
  Time deadline = clock.Now() + kMillisecond * 50;
  // Starts at -1 so that a time-out, which stores an empty optional, can be told from a call still
  // waiting.
  std::optional<int> got{-1};
  Task t("receiver", [&] { got = ch.RecvUntil(deadline, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(kMillisecond * 49);
  EXPECT_EQ(got, -1);  // still waiting: the thread cannot return before the deadline
  // 49 + 1 ms reaches the deadline exactly. Advance runs entries due at its target on this thread,
  // so the receiver's wake-up has been issued when it returns.
  clock.Advance(kMillisecond);
  t.Join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(ch.IsClosed());
  EXPECT_EQ(clock.Pending(), 0u);  // the wake-up was cancelled or ran
}

TEST(Chan, RecvUntilPastDeadlineAndValueBeforeDeadline) {
  ManualClock clock;
  Chan<int> ch(1);
  // A deadline equal to the current time already counts as passed, so this returns without a
  // second thread moving the clock.
  EXPECT_FALSE(ch.RecvUntil(clock.Now(), clock));  // already due
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.RecvUntil(clock.Now(), clock), 3);  // a value wins over a due deadline
  std::optional<int> got;
  Task t("receiver", [&] { got = ch.RecvUntil(clock.Now() + kSecond, clock); });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedReceivers() == 1; }));
  ASSERT_TRUE(ch.TrySend(4));
  t.Join();
  EXPECT_EQ(got, 4);
}

TEST(Chan, HandOverRecvUntilTimesOut) {
  ManualClock clock;
  Chan<int> ch(0);
  std::optional<int> got{-1};
  Task t("receiver", [&] { got = ch.RecvUntil(clock.Now() + kSecond, clock); });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(kSecond);
  t.Join();
  EXPECT_FALSE(got);
  // The receiver's record lives on its own stack, so it must leave the queue before returning;
  // otherwise this send would write into a finished call.
  EXPECT_FALSE(ch.TrySend(1));  // the timed-out receiver no longer counts
}

TEST(Chan, SendAndRecvEndWithTheContext) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    Chan<int> ch(capacity);
    // Fills the single slot so that the Send below has to wait; a hand-over channel makes it wait
    // without this.
    if (capacity) {
      ASSERT_TRUE(ch.TrySend(0));
    }
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> results{0};
    // Adds 1 for a refused send and 100 for an accepted one, so a total of 1 means the single send
    // was refused.
    Task s("sender", [&] { results += ch.Send(1, *ctx) ? 100 : 1; });
    ASSERT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
    ctx->Cancel();
    s.Join();
    EXPECT_EQ(results, 1);
    EXPECT_EQ(ch.Size(), capacity);  // the hand-over offer was withdrawn
    // With capacity 1 the buffered 0 keeps the channel ready, so readiness tells something about
    // the offer only for a hand-over.
    if (capacity == 0) {
      EXPECT_FALSE(ch.Ready());
    }
  }
  Chan<int> ch(1);
  auto ctx = Context::WithCancel(nullptr);
  std::optional<int> got{-1};
  Task r("receiver", [&] { got = ch.Recv(*ctx); });
  ASSERT_TRUE(Eventually([&] { return ch.BlockedReceivers() == 1; }));
  ctx->Cancel();
  r.Join();
  EXPECT_FALSE(got);
  // The channel is open and has room, so the ended context is the only ground for refusal.
  EXPECT_FALSE(ch.Send(1, *ctx));  // an ended context refuses at once
}

TEST(Chan, HandOverManySendersManyReceiversEachValueOnce) {
  Chan<int> ch(0);
  constexpr int kSenders = 4, kPer = 500;
  // Sender s sends s * 500 to s * 500 + 499, so the 2000 values are distinct and each indexes its
  // own counter.
  std::vector<std::atomic<int>> seen(kSenders * kPer);
  TaskSet tasks;
  for (int s = 0; s < kSenders; ++s) {
    tasks.Spawn("s", [&, s] {
      for (int i = 0; i < kPer; ++i) EXPECT_TRUE(ch.Send(s * kPer + i));
    });
  }
  std::atomic<int> received{0};
  for (int r = 0; r < 3; ++r) {
    tasks.Spawn("r", [&] {
      while (auto v = ch.Recv()) {
        ++seen[*v];
        // The atomic count reaches 2000 in just one receiver, which closes the channel to release
        // the other two. No Send fails through this: every value has been taken, and a sender
        // checks for a taken offer before it checks for the close.
        if (++received == kSenders * kPer) ch.Close();
      }
    });
  }
  tasks.JoinAll();
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// The ring under a channel: FIFO across wrap-arounds while it grows, no room before the first
// push, never more room than the channel's capacity, and every value it holds destroyed with it.
TEST(ChanRing, GrowsOnDemandUpToItsLimitAndKeepsOrder) {
  struct Case {
    size_t limit;
    size_t rounds;  // push-pop rounds that leave the ring a third full, so it wraps
  };
  // Room doubles until it passes half the limit, then jumps to the limit: 1, 2, 3 for limit 3, and
  // 1, 2, 4 up to 64, then 100 for limit 100.
  for (const Case c : {Case{1, 5}, Case{3, 7}, Case{100, 40}, Case{255, 90}}) {
    SCOPED_TRACE(c.limit);
    ChanRing<std::unique_ptr<int>> ring(c.limit);
    EXPECT_EQ(ring.room(), 0u);
    int next_in = 0, next_out = 0;
    for (size_t r = 0; r < c.rounds; ++r) {
      while (ring.size() < c.limit) ring.push_back(std::make_unique<int>(next_in++));
      EXPECT_LE(ring.room(), c.limit);
      // For limit 100 the first round pops 67 values and keeps 33, so the head stands at slot 67
      // and the next push wraps to slot 0.
      while (ring.size() > c.limit / 3) {
        ASSERT_EQ(*ring.front(), next_out++);
        ring.pop_front();
      }
    }
    EXPECT_EQ(ring.room(), c.limit);
    while (!ring.empty()) {
      ASSERT_EQ(*ring.front(), next_out++);
      ring.pop_front();
    }
    EXPECT_EQ(next_out, next_in);
  }
  auto counted = std::make_shared<int>(0);
  {
    ChanRing<std::shared_ptr<int>> held(8);
    for (int i = 0; i < 5; ++i) held.push_back(std::shared_ptr<int>(counted));
    held.pop_front();
    // Five copies and the original make six owners, and the pop destroys one. Growing to 8 slots
    // moves the pointers, so it adds no owner.
    EXPECT_EQ(counted.use_count(), 5);
  }
  // The ring's destructor has released the four copies it still held.
  EXPECT_EQ(counted.use_count(), 1);
}

}  // namespace
}  // namespace base
