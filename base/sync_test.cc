// Latch, OneShot and WaitGroup.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/latch.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "quic/test_tools/eventually.h"

namespace base {
namespace {

using quic::test_tools::Eventually;

TEST(Latch, CloseWakesEveryWaiterOnce) {
  Latch latch;
  std::atomic<int> woke{0};
  TaskSet tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.Spawn("w" + std::to_string(i), [&] {
      latch.Wait();
      ++woke;
    });
  }
  ASSERT_TRUE(Eventually([&] { return latch.Waiters().Size() == 5; }));
  EXPECT_TRUE(latch.Close());
  EXPECT_FALSE(latch.Close());
  tasks.JoinAll();
  EXPECT_EQ(woke, 5);
  latch.Wait();  // a later waiter does not block
}

TEST(Latch, WaitUntilOnTheManualClock) {
  ManualClock clock;
  Latch latch;
  EXPECT_FALSE(latch.WaitUntil(clock.Now(), clock));
  std::atomic<int> result{-1};
  Task t("w", [&] { result = latch.WaitUntil(clock.Now() + kSecond, clock) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(kSecond);
  t.Join();
  EXPECT_EQ(result, 0);
  latch.Close();
  EXPECT_TRUE(latch.WaitUntil(clock.Now(), clock));
}

TEST(OneShot, FirstOfferWins) {
  OneShot<std::string> slot;
  EXPECT_FALSE(slot.TryGet());
  EXPECT_FALSE(slot.Ready());
  TaskSet tasks;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    tasks.Spawn("o", [&, i] { won += slot.Offer("v" + std::to_string(i)) ? 1 : 0; });
  }
  auto v = slot.Wait();
  tasks.JoinAll();
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(slot.TryGet(), v);
  EXPECT_FALSE(slot.Close());  // no effect after an offer
  EXPECT_EQ(slot.Wait(), v);
}

TEST(OneShot, CloseMeansNoResult) {
  OneShot<int> slot;
  std::optional<int> got{-1};
  Task t("w", [&] { got = slot.Wait(); });
  ASSERT_TRUE(Eventually([&] { return slot.Waiters().Size() == 1; }));
  EXPECT_TRUE(slot.Close());
  t.Join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(slot.Offer(1));
  ManualClock clock;
  OneShot<int> other;
  EXPECT_FALSE(other.WaitUntil(clock.Now(), clock));
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Ready());
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished{0};
  TaskSet tasks;
  wg.Add(6);
  for (int i = 0; i < 6; ++i) {
    tasks.Spawn("w", [&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 6);
  tasks.JoinAll();
}

TEST(WaitGroup, UnderflowIsRefusedAndTimedWait) {
  WaitGroup wg;
  EXPECT_FALSE(wg.Done());
  EXPECT_EQ(wg.Count(), 0);
  ManualClock clock;
  wg.Add(1);
  std::atomic<int> result{-1};
  Task t("w", [&] { result = wg.WaitUntil(clock.Now() + kSecond, clock) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(kSecond);
  t.Join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(wg.Done());
  EXPECT_TRUE(wg.WaitUntil(clock.Now(), clock));
}

// The owner of a latch, a one-shot or a wait group may destroy it as soon as a wait returns,
// while the thread that ended it is still in its call (a wait group on the stack, Go-style).
// The sanitizer builds see a source touched after that.
TEST(SyncSources, OwnerMayDestroyTheSourceOnceAWaitReturns) {
  struct Row {
    const char* name;
    std::function<void(std::atomic<bool>& go)> run;
  };
  // Every wait here yields: on a loaded core a bare spin holds the CPU the closing thread
  // needs until the scheduler preempts it, a time slice per case.
  auto spin = [](std::atomic<bool>& go) {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  };
  const Row rows[] = {
      {"latch", [&](std::atomic<bool>& go) {
         auto* l = new Latch();
         std::thread t([&] { spin(go); l->Close(); });
         go = true;
         l->Wait();
         delete l;
         t.join();
       }},
      {"latch seen closed", [&](std::atomic<bool>& go) {
         auto* l = new Latch();
         std::thread t([&] { spin(go); l->Close(); });
         go = true;
         while (!l->IsClosed()) std::this_thread::yield();
         delete l;
         t.join();
       }},
      {"one-shot", [&](std::atomic<bool>& go) {
         auto* s = new OneShot<int>();
         std::thread t([&] { spin(go); s->Offer(7); });
         go = true;
         EXPECT_EQ(s->Wait(), 7);
         delete s;
         t.join();
       }},
      {"one-shot closed", [&](std::atomic<bool>& go) {
         auto* s = new OneShot<int>();
         std::thread t([&] { spin(go); s->Close(); });
         go = true;
         while (!s->Ready()) std::this_thread::yield();
         delete s;
         t.join();
       }},
      {"wait group", [&](std::atomic<bool>& go) {
         auto* wg = new WaitGroup();
         wg->Add(1);
         std::thread t([&] { spin(go); wg->Done(); });
         go = true;
         wg->Wait();
         delete wg;
         t.join();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 3000; ++i) {
      std::atomic<bool> go{false};
      row.run(go);
    }
  }
}

}  // namespace
}  // namespace base
