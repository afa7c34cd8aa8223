// Tasks: named threads owned by a handle that joins them.
//
// A task is stopped by what it waits on, never from outside: cancel the Context it watches,
// close the Latch or the channel it reads, then join. Join and the destructor block until the
// function has returned, so a task must not outlive the objects it uses.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

class Task {
 public:
  Task() = default;
  // Starts `fn` on a new thread named `name` (cut to the 15 characters the system keeps).
  // Like std::thread, throws std::system_error only when the system cannot make a thread.
  Task(std::string name, std::function<void()> fn);
  ~Task() { Join(); }
  Task(Task&&) = default;
  // Joins the task this handle held before taking the other one.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the function to return. No effect on an empty handle or a joined task. Called
  // from the task itself (which cannot wait for itself), it lets the thread go (detaches).
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

inline Task Spawn(std::string name, std::function<void()> fn) {
  return Task(std::move(name), std::move(fn));
}

// Like Spawn, but a thread the system cannot make (a task or memory limit) is an error, not an
// exception: for tasks started on behalf of a peer, where the process must live on.
Result<Task> TrySpawn(std::string name, std::function<void()> fn);

// A group of tasks joined together at teardown. Spawn and JoinAll may be called from any
// thread, except that a task of the set must not call JoinAll.
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Spawn(std::string name, std::function<void()> fn);
  // Joins every task, including those spawned while joining.
  void JoinAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace base
