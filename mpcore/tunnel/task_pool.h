// Threads kept for reuse by the relay's blocking tasks (one per connection and direction).
// Making and unmaking a thread per short connection costs more than the connection itself: a
// stack mapping, and on unmapping a TLB flush on every core the process runs on. A finished
// task's thread waits for the next task instead, up to a bounded number of idle threads; the
// rest end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::tunnel {

class TaskPool {
 public:
  // Threads are named `name` (cut to 15 characters); at most `maxIdle` wait for work.
  TaskPool(std::string name, size_t maxIdle);
  // Waits until every task has returned and every thread has ended.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on an idle thread, or on a new one when none is idle. When the system cannot make
  // a thread (a task or memory limit), `fn` is dropped unrun and the error says why.
  [[nodiscard]] base::Error Go(std::function<void()> fn);

  size_t Idle() const;
  // Threads alive: running a task or idle.
  size_t Threads() const;

 private:
  struct Worker;
  void Loop(std::function<void()> fn);

  const std::string name_;
  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Worker>> idle_;
  size_t threads_ = 0;
  bool stopping_ = false;
};

// The process-wide pool of the SOCKS5 server's connection tasks and the relay's second
// direction. It is never destroyed.
TaskPool& ConnTasks();

// A task of a pool that can be waited for.
class PooledTask {
 public:
  // `fn` does not run when the pool cannot start it: see StartError().
  PooledTask(TaskPool& pool, std::function<void()> fn);
  // Joins.
  ~PooledTask();
  PooledTask(const PooledTask&) = delete;
  PooledTask& operator=(const PooledTask&) = delete;
  // Waits until the task has returned; for the owner only, never from the task itself.
  void Join();
  // Why the task did not start; empty when it did.
  const base::Error& StartError() const { return err_; }

 private:
  // Shared with the task, which still signals it after the joiner may have returned.
  struct Done;
  base::Error err_;
  bool joined_ = false;  // the owner's alone
  std::shared_ptr<Done> done_;
};

}  // namespace corvane::tunnel
