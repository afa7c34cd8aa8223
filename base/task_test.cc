/*
 * Checks that a Task names its thread and is joined by Join, by destruction and by move
 * assignment, that a cancelled context ends a worker, and that a TaskSet also joins late children.
 * Results written by a task are mostly read after its join, which makes them visible here.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "quic/test_tools/thread_limit.h"

namespace base {
namespace {

std::string ThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Task, NamesTheThreadAndJoins) {
  struct Case {
    std::string name;
    std::string seen;
  };
  // The system's copy is cut to 15 characters, while Name() keeps the full string.
  for (const Case& c :
       {Case{"reader", "reader"}, Case{"a-very-long-task-name", "a-very-long-tas"}}) {
    std::string seen;
    Task t = Spawn(c.name, [&] { seen = ThreadName(); });
    EXPECT_TRUE(t.Joinable());
    EXPECT_EQ(t.Name(), c.name);
    t.Join();
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(seen, c.seen);
    t.Join();  // a second join is harmless
  }
}

TEST(Task, DestructorJoinsAndMoveAssignJoinsTheOldTask) {
  std::atomic<int> ran{0};
  {
    Task t("one", [&] { ++ran; });
    // "two" is started before the assignment joins "one", so the count afterwards may be 1 or 2.
    t = Task("two", [&] { ++ran; });
    EXPECT_EQ(ran.load() >= 1, true);  // "one" was joined by the assignment
  }
  EXPECT_EQ(ran, 2);
  Task empty;
  EXPECT_FALSE(empty.Joinable());
  empty.Join();
}

TEST(Task, StoppedThroughItsContext) {
  auto ctx = Context::WithCancel(Context::Background());
  Chan<int> work(4);
  std::atomic<int> handled{0};
  Task t("worker", [&] {
    while (work.Recv(*ctx)) ++handled;
  });
  // Three values fit the capacity of 4, so no send depends on the worker.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(work.Send(i));
  ctx->Cancel();
  t.Join();
  // The cancel may come before the worker has received everything.
  EXPECT_LE(handled, 3);
}

TEST(TaskSet, JoinsTasksSpawnedWhileJoining) {
  TaskSet set;
  std::atomic<int> ran{0};
  set.Spawn("parent", [&] {
    ++ran;
    // The parent adds the child before it returns, so once JoinAll has joined the parent, its next
    // round finds any child not yet taken.
    set.Spawn("child", [&] { ++ran; });
  });
  set.JoinAll();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(TaskDeathTest, TrySpawnUnderATaskLimitIsAnError) {
  // The threadsafe style runs the statement in a freshly executed child process, so the limit does
  // not affect the other tests. Exit code 3 means the limit was not reached, 1 a wrong result from
  // TrySpawn.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!quic::test_tools::ThreadLimitReached()) _exit(3);
        bool ran = false;
        auto t = TrySpawn("limited", [&] { ran = true; });
        _exit(!t.ok() && !ran && t.error().Text().find("cannot start a thread") == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
