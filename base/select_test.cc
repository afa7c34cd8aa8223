/*
 * Drives one Select over channels, a ticker, a timer, a latch and a context, and checks which
 * index it reports. Add hands out indices from 0 in call order, and Wait, Poll and WaitUntil
 * answer with one of them or with a negative outcome such as kTimeout or kNone. Reporting a source
 * takes nothing from it, so each test receives the value itself or switches the source off, or
 * else sees it reported again. Time comes from a ManualClock where it matters, so ticks and
 * deadlines fall on exact steps.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/latch.h"
#include "base/task.h"
#include "base/ticker.h"
#include "base/timer.h"
#include "quic/test_tools/eventually.h"

namespace base {
namespace {

using quic::test_tools::Eventually;

TEST(Select, RotatesOverReadySources) {
  Chan<int> a(8), b(8), c(8);
  for (int i = 0; i < 8; ++i) {
    a.TrySend(i);
    b.TrySend(i);
    c.TrySend(i);
  }
  Select sel;
  ASSERT_EQ(sel.Add(a), 0);
  ASSERT_EQ(sel.Add(b), 1);
  ASSERT_EQ(sel.Add(c), 2);
  // Without taking anything all three stay ready; every window of three calls sees each once.
  for (int round = 0; round < 4; ++round) {
    std::set<int> seen;
    for (int k = 0; k < 3; ++k) seen.insert(sel.Wait());
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2})) << round;
  }
}

// The flood is ready on each of the 1000 calls, so a Select that favoured the first ready index
// would never report the tick or the timer.
TEST(Select, BusyChannelDoesNotStarveTickerOrTimer) {
  ManualClock clock;
  Chan<int> flood(16);
  for (int i = 0; i < 16; ++i) flood.TrySend(i);
  Ticker ticker(clock, kMillisecond * 10);
  Timer timer(clock);
  timer.Reset(clock.Now() + kMillisecond * 25);

  Select sel(clock);
  const int kFlood = sel.Add(flood);
  const int kTick = sel.Add(ticker);
  const int kTimer = sel.Add(timer);
  int floods = 0, ticks = 0, fires = 0;
  int first_tick = -1, first_fire = -1;
  Duration worst_wait;               // from a tick's time to the call that served it
  constexpr int kIterations = 1000;  // one millisecond of manual time each
  for (int it = 0; it < kIterations; ++it) {
    clock.Advance(kMillisecond);
    int i = sel.Wait();  // the flood is always ready, so this never blocks
    if (i == kFlood) {
      auto v = flood.TryRecv();
      ASSERT_TRUE(v);
      // The receive above freed a slot, so this send fits and the channel is back at 16 values.
      flood.TrySend(*v);  // keep it never empty
      ++floods;
    } else if (i == kTick) {
      auto at = ticker.Chan().TryRecv();
      ASSERT_TRUE(at);
      worst_wait = std::max(worst_wait, clock.Now() - *at);
      if (ticks++ == 0) first_tick = it;
    } else if (i == kTimer) {
      auto at = timer.Chan().TryRecv();
      ASSERT_TRUE(at);
      worst_wait = std::max(worst_wait, clock.Now() - *at);
      // Marks the fired value as taken before the timer is armed again. The new deadline counts
      // from the serving, not from the old deadline, so lateness adds up from one fire to the
      // next.
      timer.SetRead();
      timer.Reset(clock.Now() + kMillisecond * 25);
      if (fires++ == 0) first_fire = it;
    }
  }
  // With three sources a ready one waits at most two other calls (two milliseconds here), so
  // no tick is dropped; the timer fires 25 ms after each serving, which comes 0-2 ms late.
  EXPECT_LE(worst_wait, kMillisecond * 2);
  // One tick per 10 ms over 1000 ms. The hundredth falls due in the last iteration, so that very
  // call has to report it.
  EXPECT_EQ(ticks, 100);
  // Periods of 25 to 27 ms give between 1000 / 27 = 37 and 1000 / 25 = 40 fires.
  EXPECT_GE(fires, 1000 / 27);
  EXPECT_LE(fires, 40);
  // The clock advances before the wait, so iteration 9 runs at 10 ms and iteration 24 at 25 ms:
  // both first events are served in the call where they fall due.
  EXPECT_EQ(first_tick, 9);
  EXPECT_EQ(first_fire, 24);
  // Fails if any call returned something other than the three indices, since such an iteration is
  // counted nowhere.
  EXPECT_EQ(floods, kIterations - ticks - fires);
  EXPECT_EQ(timer.DrainCounter(), 0u);
}

TEST(Select, SwitchedOffSourcesAreNotReported) {
  Chan<int> closed(1), open(1);
  closed.Close();
  Select sel;
  const int kClosed = sel.Add(closed);
  const int kOpen = sel.Add(open);
  EXPECT_EQ(sel.Poll(), kClosed);
  sel.Enable(kClosed, false);
  EXPECT_FALSE(sel.Enabled(kClosed));
  // An enabled source that is merely not ready gives kTimeout; kNone below is for when no source
  // is enabled at all.
  EXPECT_EQ(sel.Poll(), Select::kTimeout);
  open.TrySend(1);
  EXPECT_EQ(sel.Wait(), kOpen);
  sel.Enable(kOpen, false);
  EXPECT_EQ(sel.Wait(), Select::kNone);  // nothing left to wait for
  sel.Enable(kClosed, true);
  EXPECT_EQ(sel.Wait(), kClosed);
  // An index that Add never returned reads as switched off.
  EXPECT_FALSE(sel.Enabled(7));
}

TEST(Select, DeadlineOnTheManualClock) {
  ManualClock clock;
  Chan<int> ch(1);
  Select sel(clock);
  sel.Add(ch);
  EXPECT_EQ(sel.WaitUntil(clock.Now()), Select::kTimeout);  // already due
  std::atomic<int> result{100};
  Task t("select", [&] { result = sel.WaitUntil(clock.Now() + kMillisecond * 5); });
  // Wait until the task has its deadline on the clock. Advancing earlier could move Now() before
  // the task reads it, and the deadline would then lie beyond the 5 ms advanced here.
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(kMillisecond * 4);
  // Still the initial 100, as only 4 of the 5 ms have passed.
  EXPECT_EQ(result, 100);
  clock.Advance(kMillisecond);
  t.Join();
  EXPECT_EQ(result, Select::kTimeout);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Select, WakesOnEachKindOfSource) {
  ManualClock clock;
  Chan<int> ch(1);
  Latch latch;
  auto ctx = Context::WithCancel(Context::Background());
  Timer timer(clock);
  Ticker ticker(clock, kSecond);
  Select sel(clock);
  const int kCh = sel.Add(ch), kLatch = sel.Add(latch), kCtx = sel.Add(*ctx),
            kTimer = sel.Add(timer), kTicker = sel.Add(ticker);
  timer.Reset(clock.Now() + kMillisecond);

  struct Step {
    const char* what;
    int want;
    std::function<void()> make_ready;
    std::function<void()> consume;
  };
  // Order matters, as all steps share one Select and one clock. The timer is due at 1 ms and the
  // ticker first at 1 s, so the 1 ms advance readies the timer alone. The latch and the context
  // stay ready once ended, so their consume step disables them instead of receiving.
  std::vector<Step> steps = {
      {"chan", kCh, [&] { ch.TrySend(1); }, [&] { ch.TryRecv(); }},
      {"timer", kTimer, [&] { clock.Advance(kMillisecond); },
       [&] {
         timer.Chan().TryRecv();
         timer.SetRead();
       }},
      {"ticker", kTicker, [&] { clock.Advance(kSecond); }, [&] { ticker.Chan().TryRecv(); }},
      {"latch", kLatch, [&] { latch.Close(); }, [&] { sel.Enable(kLatch, false); }},
      {"context", kCtx, [&] { ctx->Cancel(); }, [&] { sel.Enable(kCtx, false); }},
  };
  for (auto& step : steps) {
    std::atomic<int> got{100};
    std::atomic<bool> waiting{false};
    Task t("select", [&] {
      waiting = true;
      got = sel.Wait();
    });
    // The flag only shows that the task is running, perhaps not yet blocked in Wait. The source
    // may become ready before or during the wait, and the index must be the same.
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    step.make_ready();
    t.Join();
    EXPECT_EQ(got, step.want) << step.what;
    // Runs after the join, so the Select is not changed while another thread waits on it.
    step.consume();
  }
}

}  // namespace
}  // namespace base
