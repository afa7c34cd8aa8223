// The waiter under every blocking call: no wake-up is lost, whichever thread notifies and
// however the notify falls around Reset and Wait, and a waiter may go away as soon as its wait
// returns. A lost wake-up shows as a hang (the test's time-out); a waiter touched after it
// was freed shows under the sanitizer builds.
#include "base/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

// The owner's loop of every blocking call: Reset, check, Wait.
void WaitFor(Waiter& w, const std::function<bool()>& done) {
  for (;;) {
    w.Reset();
    if (done()) return;
    w.Wait();
  }
}

void Yield(std::atomic<bool>& go) {
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(Waiter, NotifyBeforeWaitIsNotLost) {
  Waiter w;
  w.Reset();
  w.Notify();
  w.Wait();  // returns at once
  w.Wait();  // still notified: only Reset clears it
  w.Reset();
  w.Notify();
  w.Notify();  // a second notify before the wait changes nothing
  w.Wait();
}

TEST(Waiter, NoWakeUpIsLost) {
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      // Every round parks or races a notify against Reset and Wait, on both sides.
      {"ping-pong",
       [] {
         constexpr int kRounds = 20000;
         Waiter a, b;
         std::atomic<int> ball{0};  // odd: b's turn, even: a's turn
         std::thread t([&] {
           for (int i = 1; i < 2 * kRounds; i += 2) {
             WaitFor(b, [&] { return ball.load(std::memory_order_acquire) == i; });
             ball.store(i + 1, std::memory_order_release);
             a.Notify();
           }
         });
         for (int i = 0; i < 2 * kRounds; i += 2) {
           WaitFor(a, [&] { return ball.load(std::memory_order_acquire) == i; });
           ball.store(i + 1, std::memory_order_release);
           b.Notify();
         }
         t.join();
         EXPECT_EQ(ball.load(), 2 * kRounds);
       }},
      // Notifies from many threads at once, most of them to a waiter already notified.
      {"8 notifiers, one waiter",
       [] {
         constexpr int kThreads = 8, kEach = 2000;
         Waiter w;
         std::atomic<int> count{0};
         std::atomic<bool> go{false};
         std::vector<std::thread> ts;
         for (int i = 0; i < kThreads; ++i) {
           ts.emplace_back([&] {
             Yield(go);
             for (int k = 0; k < kEach; ++k) {
               count.fetch_add(1, std::memory_order_release);
               w.Notify();
               if (k % 64 == 0) std::this_thread::yield();  // lets the waiter park now and then
             }
           });
         }
         go = true;
         WaitFor(w, [&] { return count.load(std::memory_order_acquire) == kThreads * kEach; });
         for (auto& t : ts) t.join();
       }},
      // One notify per round, made only once the owner has reset: it falls between Reset and
      // Wait, or on the parked owner.
      {"notify after the owner's reset",
       [] {
         constexpr int kRounds = 20000;
         Waiter w;
         std::atomic<int> reset{-1}, done{-1};
         std::thread t([&] {
           for (int i = 0; i < kRounds; ++i) {
             while (reset.load(std::memory_order_acquire) != i) std::this_thread::yield();
             done.store(i, std::memory_order_release);
             w.Notify();
           }
         });
         for (int i = 0; i < kRounds; ++i) {
           w.Reset();
           reset.store(i, std::memory_order_release);
           while (done.load(std::memory_order_acquire) != i) {
             w.Wait();
             w.Reset();
           }
         }
         t.join();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}

// A waiter subscribed to a list; another thread makes a change and notifies the list. The
// owner parks for the change or (without `park`) polls for it, then frees the waiter at once.
void FreeAfterListNotify(std::atomic<bool>& go, bool park) {
  WaiterList list;
  std::atomic<bool> changed{false};
  auto* w = new Waiter();
  list.Add(w);
  std::thread t([&] {
    Yield(go);
    changed.store(true, std::memory_order_release);
    list.NotifyAll();
  });
  go = true;
  auto seen = [&] { return changed.load(std::memory_order_acquire); };
  if (park) {
    WaitFor(*w, seen);
  } else {
    while (!seen()) {
    }
  }
  list.Remove(w);
  delete w;
  t.join();
}

// The owner frees the waiter the moment its wait returns, while the notifier may still be in
// Notify; what keeps the waiter alive is the list lock or the notifier's share of it.
TEST(Waiter, OwnerMayFreeTheWaiterOnceItsWaitReturns) {
  struct Row {
    const char* name;
    std::function<void(std::atomic<bool>& go)> run;
  };
  const Row rows[] = {
      {"woken through a list", [](std::atomic<bool>& go) { FreeAfterListNotify(go, true); }},
      // The owner sees the change before any wake-up reaches it, and frees the waiter while
      // the notifier may be about to wake it.
      {"change seen without parking, through a list",
       [](std::atomic<bool>& go) { FreeAfterListNotify(go, false); }},
      {"woken through a list, with the change under its lock",
       [](std::atomic<bool>& go) {
         WaiterList list;
         std::atomic<bool> changed{false};
         std::thread t([&] {
           Yield(go);
           list.NotifyAllIf([&] {
             changed.store(true, std::memory_order_release);
             return true;
           });
         });
         {
           Parker p(nullptr, Time());
           p.Watch(list);
           go = true;
           for (;;) {
             p.Reset();
             if (changed.load(std::memory_order_acquire)) break;
             p.Wait();
           }
         }
         t.join();
       }},
      {"woken by its holder of a share",
       [](std::atomic<bool>& go) {
         auto w = std::make_shared<Waiter>();
         std::atomic<bool> changed{false};
         std::thread t([&go, &changed, held = w]() mutable {
           Yield(go);
           changed.store(true, std::memory_order_release);
           held->Notify();
           held.reset();
         });
         go = true;
         WaitFor(*w, [&] { return changed.load(std::memory_order_acquire); });
         w.reset();
         t.join();
       }},
      {"woken by its deadline",
       [](std::atomic<bool>& go) {
         ManualClock clock;
         std::thread t([&] {
           Yield(go);
           while (clock.Pending() == 0) std::this_thread::yield();
           clock.Advance(kMillisecond);
         });
         {
           Parker p(&clock, clock.Now() + kMillisecond);
           go = true;
           for (;;) {
             p.Reset();
             if (p.Expired()) break;
             p.Wait();
           }
         }
         t.join();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 2000; ++i) {
      std::atomic<bool> go{false};
      row.run(go);
    }
  }
}

}  // namespace
}  // namespace base
