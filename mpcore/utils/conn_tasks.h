// The tasks of a listener's connections: one task each, finished ones joined as new ones come,
// the rest joined when the listener goes. A connection task must end by itself (a deadline on
// its reads), or JoinAll waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"

namespace corvane::utils {

class ConnTasks {
 public:
  ConnTasks() = default;
  ~ConnTasks() { JoinAll(); }
  ConnTasks(const ConnTasks&) = delete;
  ConnTasks& operator=(const ConnTasks&) = delete;

  // Runs `fn` on a task of its own; false when the system could make no thread.
  bool Spawn(std::string name, std::function<void()> fn);
  void JoinAll();
  // Tasks started and not yet joined (finished ones included until the next Spawn).
  size_t Size() const;

 private:
  struct Entry {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;  // guards tasks_
  std::list<Entry> tasks_;
};

// Runs `fn` on a thread named `name` that nobody joins: for tasks that live as long as the
// process. False when no thread could be made.
bool SpawnDetached(const std::string& name, std::function<void()> fn);

}  // namespace corvane::utils
