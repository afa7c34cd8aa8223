#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/latch.h"

namespace base {
namespace {

TEST(ManualClock, AdvanceRunsDueCallbacksInOrderAtTheirTime) {
  ManualClock clock;
  Time t0 = clock.Now();
  std::vector<std::pair<int, Duration>> seen;
  for (int ms : {30, 10, 20, 40}) {
    clock.ScheduleAt(t0 + kMillisecond * ms, [&, ms] { seen.emplace_back(ms, clock.Now() - t0); });
  }
  clock.Advance(kMillisecond * 35);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, static_cast<int>(10 * (i + 1)));
    EXPECT_EQ(seen[i].second, kMillisecond * (10 * static_cast<int64_t>(i + 1)));
  }
  EXPECT_EQ(clock.Now() - t0, kMillisecond * 35);
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_EQ(clock.NextDue(), t0 + kMillisecond * 40);
}

TEST(ManualClock, CallbacksScheduledByCallbacksRunWhenDue) {
  ManualClock clock;
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 5) clock.ScheduleAt(clock.Now() + kMillisecond, again);
  };
  clock.ScheduleAt(clock.Now() + kMillisecond, again);
  clock.Advance(kMillisecond * 3);
  EXPECT_EQ(runs, 3);
  clock.Advance(kSecond);
  EXPECT_EQ(runs, 5);
}

TEST(ManualClock, CancelAndPastDeadlines) {
  ManualClock clock;
  bool ran = false;
  uint64_t id = clock.ScheduleAt(clock.Now() + kMillisecond, [&] { ran = true; });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  clock.Advance(kSecond);
  EXPECT_FALSE(ran);

  Time before = clock.Now();
  clock.ScheduleAt(before - kSecond, [&] { ran = true; });
  EXPECT_FALSE(ran);  // never inline
  clock.Advance(Duration());
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.Now(), before);  // a past callback does not move time back
}

TEST(ManualClock, WallMovesWithMonotonic) {
  ManualClock clock;
  WallTime w = clock.WallNow();
  clock.ScheduleAt(clock.Now() + kSecond, [] {});
  clock.Advance(kSecond * 3);
  EXPECT_EQ(clock.WallNow() - w, kSecond * 3);
}

// The timer thread asleep for a far entry still wakes for an earlier one, and an entry due
// after that earlier one (no wake of its own) runs in its turn.
TEST(SystemClock, AnEarlierEntryWakesTheThreadAsleepForALaterOne) {
  Clock& clock = SystemClock();
  uint64_t far = clock.ScheduleAt(clock.Now() + kHour, [] { ADD_FAILURE(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall asleep on it
  Latch early, later;
  clock.ScheduleAt(clock.Now() + kMillisecond * 5, [&] { early.Close(); });
  clock.ScheduleAt(clock.Now() + kMillisecond * 10, [&] { later.Close(); });
  // Far below the hour, far above any delay of a loaded machine.
  EXPECT_TRUE(early.WaitUntil(clock.Now() + kSecond * 20, clock));
  EXPECT_TRUE(later.WaitUntil(clock.Now() + kSecond * 20, clock));
  EXPECT_TRUE(clock.Cancel(far));
}

TEST(SystemClock, RunsScheduledCallbacks) {
  Latch a, b;
  Clock& clock = SystemClock();
  clock.ScheduleAt(clock.Now() + kMillisecond * 2, [&] { b.Close(); });
  clock.ScheduleAt(Time(), [&] { a.Close(); });
  uint64_t never = clock.ScheduleAt(clock.Now() + kHour, [] { ADD_FAILURE(); });
  a.Wait();
  b.Wait();
  EXPECT_TRUE(clock.Cancel(never));
}

}  // namespace
}  // namespace base
