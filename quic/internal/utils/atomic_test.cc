#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "quic/internal/utils/atomic_bool.h"
#include "quic/internal/utils/atomic_int32.h"

namespace quic::utils {
namespace {

TEST(AtomicTest, HoldsEveryValue) {
  for (bool b : {false, true}) EXPECT_EQ(AtomicBool(b).Get(), b);
  AtomicInt32 v;
  EXPECT_EQ(v.Get(), 0);
  for (int32_t x : {std::numeric_limits<int32_t>::min(), -1, 0, 1, 30, 60, 100,
                    std::numeric_limits<int32_t>::max()}) {
    v.Set(x);
    EXPECT_EQ(v.Get(), x);
  }
}

// A baton passed round a ring of tasks: each waits for its own number in the AtomicInt32,
// bumps a plain counter, and hands on. The counter ends at tasks x rounds only if every Set
// publishes the writes before it to the task whose Get sees it (ThreadSanitizer reports the
// counter otherwise).
TEST(AtomicTest, HandOverPublishesPlainWrites) {
  constexpr int kTasks = 4, kRounds = 200;
  AtomicInt32 turn(0);
  int64_t counter = 0;  // not atomic on purpose
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        while (turn.Get() != t) std::this_thread::yield();
        ++counter;
        turn.Set((t + 1) % kTasks);
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(counter, int64_t{kTasks} * kRounds);
  EXPECT_EQ(turn.Get(), 0);
}

// Store then load on crossed variables (Dekker): with the full barrier of Set, at least one
// task sees the other's store in every round. With plain release/acquire both now and then
// read 0 (store-load reordering), so a weakened Set shows here.
TEST(AtomicTest, SetIsAFullBarrier) {
  constexpr int kRounds = 1000;
  AtomicBool x, y;
  std::vector<int> sawX(kRounds), sawY(kRounds);
  std::barrier sync(2);
  auto side = [&](AtomicBool& mine, const AtomicBool& other, std::vector<int>& saw) {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      mine.Set(true);
      saw[r] = other.Get();
      sync.arrive_and_wait();
      mine.Set(false);
      sync.arrive_and_wait();
    }
  };
  std::thread a(side, std::ref(x), std::cref(y), std::ref(sawY));
  std::thread b(side, std::ref(y), std::cref(x), std::ref(sawX));
  a.join();
  b.join();
  int neither = 0;
  for (int r = 0; r < kRounds; ++r) neither += !sawX[r] && !sawY[r];
  EXPECT_EQ(neither, 0);
}

}  // namespace
}  // namespace quic::utils
