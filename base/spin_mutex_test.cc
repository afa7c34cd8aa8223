// The spin-then-sleep mutex: one holder at a time however lock and try_lock interleave, and a
// thread that went to sleep on the word is always woken, however many sleep at once. A lost
// wake-up shows as a hang (the test's time-out); a second holder as a wrong count.
#include "base/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/test_tools/eventually.h"

namespace base {
namespace {

using quic::test_tools::Eventually;

TEST(SpinMutex, TryLockSeesTheHolder) {
  SpinMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  std::thread other([&] { EXPECT_FALSE(m.try_lock()); });
  other.join();
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Threads take the lock by lock() and by try_lock(); inside, a plain counter is read, the
// thread sometimes yields, and the counter is written back: any second holder loses updates.
TEST(SpinMutex, OneHolderAtATime) {
  struct Row {
    int threads;
    int rounds;
    bool yieldInside;  // long holds push waiters past the spin into the sleep
  };
  const Row rows[] = {{2, 200000, false}, {8, 50000, false}, {4, 2000, true}, {16, 500, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.threads << " threads, yield inside " << r.yieldInside);
    SpinMutex m;
    uint64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < r.threads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < r.rounds; ++i) {
          if ((i + t) % 3 == 0) {
            while (!m.try_lock()) CpuRelax();
          } else {
            m.lock();
          }
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlap = true;
          const uint64_t v = counter;
          if (r.yieldInside && i % 4 == 0) std::this_thread::yield();
          counter = v + 1;
          inside.fetch_sub(1, std::memory_order_relaxed);
          m.unlock();
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, static_cast<uint64_t>(r.threads) * r.rounds);
  }
}

// A holder keeps the lock far past the spin, so every other thread sleeps on the word. Each
// one woken must leave the mark for the ones still asleep: all of them get the lock in turn.
TEST(SpinMutex, EverySleeperIsWoken) {
  for (int sleepers : {1, 3, 8}) {
    SCOPED_TRACE(sleepers);
    SpinMutex m;
    m.lock();
    std::atomic<int> got{0};
    std::atomic<int> started{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < sleepers; ++i) {
      ts.emplace_back([&] {
        started.fetch_add(1);
        m.lock();
        got.fetch_add(1);
        // Held a while, so the next one is asleep too when this unlock comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m.unlock();
      });
    }
    ASSERT_TRUE(Eventually([&] { return started.load() == sleepers; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past every spin
    EXPECT_EQ(got.load(), 0);
    m.unlock();
    for (auto& t : ts) t.join();
    EXPECT_EQ(got.load(), sleepers);
  }
}

TEST(SpinMutex, WorksWithTheStandardLockTypes) {
  SpinMutex m;
  {
    std::unique_lock<SpinMutex> l(m);
    EXPECT_TRUE(l.owns_lock());
    l.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    l.lock();
  }
  std::lock_guard<SpinMutex> g(m);
  EXPECT_FALSE(m.try_lock());
}

}  // namespace
}  // namespace base
