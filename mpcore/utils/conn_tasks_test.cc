#include "mpcore/utils/conn_tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/latch.h"

namespace corvane::utils {
namespace {

TEST(ConnTasks, JoinAllWaitsForRunningTasksAndFinishedOnesLeaveNothing) {
  ConnTasks tasks;
  base::Latch release;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(7);
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(tasks.Spawn("conn-test", [&, held] {
      release.Wait();
      ran++;
    }));
  }
  EXPECT_EQ(tasks.Size(), 8u);
  release.Close();
  tasks.JoinAll();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(tasks.Size(), 0u);
  // What a task held is gone once JoinAll returns.
  EXPECT_EQ(held.use_count(), 1);
  tasks.JoinAll();  // nothing left: returns at once
}

}  // namespace
}  // namespace corvane::utils
