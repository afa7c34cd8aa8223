#include "mpcore/tunnel/task_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quic/test_tools/thread_limit.h"

namespace corvane::tunnel {
namespace {

// A gate the tasks wait at, so a test decides when they end.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void Arrive() {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void AwaitArrivals(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

void AwaitIdle(TaskPool& p, size_t n) {
  for (int i = 0; i < 10000 && p.Idle() != n; ++i) std::this_thread::yield();
  ASSERT_EQ(p.Idle(), n);
}

TEST(TaskPoolTest, SequentialTasksShareOneThread) {
  TaskPool pool("t", 4);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    PooledTask t(pool, [&] { ids.insert(std::this_thread::get_id()); });
    t.Join();
    AwaitIdle(pool, 1);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
  char name[16] = {};
  PooledTask named(pool, [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  named.Join();
  EXPECT_STREQ(name, "t");
}

// A burst wider than the idle bound leaves only the bound behind.
TEST(TaskPoolTest, BurstLeavesAtMostTheIdleBound) {
  TaskPool pool("t", 3);
  Gate gate;
  {
    std::vector<std::unique_ptr<PooledTask>> ts;
    for (int i = 0; i < 10; ++i) {
      ts.push_back(std::make_unique<PooledTask>(pool, [&] { gate.Arrive(); }));
    }
    gate.AwaitArrivals(10);  // all ten ran at once, so each had a thread of its own
    EXPECT_EQ(pool.Threads(), 10u);
    gate.Open();
  }
  for (int i = 0; i < 10000 && pool.Threads() != 3; ++i) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Idle(), 3u);
}

// The destructor waits for running tasks and ends idle threads; tasks may start tasks.
TEST(TaskPoolTest, DestructorWaitsForRunningAndIdle) {
  std::atomic<int> ran{0};
  {
    TaskPool pool("t", 2);
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(pool.Go([&] {
        EXPECT_FALSE(pool.Go([&] { ++ran; }));
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

// A task's captures are gone by the time Join returns.
TEST(TaskPoolTest, CapturesEndBeforeJoinReturns) {
  TaskPool pool("t", 1);
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> weak = token;
  PooledTask t(pool, [token = std::move(token)] { EXPECT_EQ(*token, 7); });
  t.Join();
  EXPECT_TRUE(weak.expired());
}

// Hand-overs to idle threads racing with threads that finish, go idle or end past the bound:
// every task runs exactly once and every join returns (the TSan tree checks the hand-over).
TEST(TaskPoolTest, ConcurrentHandOversRunEveryTaskOnce) {
  constexpr int kCallers = 6, kRounds = 300;
  std::atomic<int> ran{0};
  {
    TaskPool pool("t", 4);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          PooledTask a(pool, [&] { ++ran; });
          PooledTask b(pool, [&] { ++ran; });
          a.Join();
          EXPECT_FALSE(a.StartError());
          EXPECT_FALSE(b.StartError());
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ran.load(), 2 * kCallers * kRounds);
    EXPECT_LE(pool.Idle(), 4u);
  }
  EXPECT_EQ(ran.load(), 2 * kCallers * kRounds);
}

// A task the system cannot give a thread is refused with a reason; the pool stays usable and
// a waiter does not wait for a task that never ran.
TEST(TaskPoolDeathTest, NoThreadIsAnErrorNotAnAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!quic::test_tools::ThreadLimitReached()) _exit(3);
        TaskPool pool("t", 2);
        bool ran = false;
        base::Error e = pool.Go([&] { ran = true; });
        PooledTask waited(pool, [&] { ran = true; });
        waited.Join();
        _exit(e && waited.StartError() && !ran && pool.Threads() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::tunnel
