// The tasks of a listener's connections: one thread each, let go when started, so a finished
// one leaves nothing behind; JoinAll waits until every one has returned. A connection task
// must end by itself (a deadline on its reads), or JoinAll waits for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::utils {

class ConnTasks {
 public:
  ConnTasks() : state_(std::make_shared<State>()) {}
  ~ConnTasks() { JoinAll(); }
  ConnTasks(const ConnTasks&) = delete;
  ConnTasks& operator=(const ConnTasks&) = delete;

  // Runs `fn` on a task of its own; false when the system could make no thread.
  bool Spawn(std::string name, std::function<void()> fn);
  // Waits until every task started so far has returned from its function.
  void JoinAll();
  // Tasks whose function has not returned yet.
  size_t Size() const;

 private:
  // Shared with the tasks, which touch it after their function has returned.
  struct State {
    mutable std::mutex mu;  // guards live
    std::condition_variable idle;
    size_t live = 0;
  };
  std::shared_ptr<State> state_;
};

// Runs `fn` on a thread named `name` that nobody joins: for tasks that live as long as the
// process. False when no thread could be made.
bool SpawnDetached(const std::string& name, std::function<void()> fn);

}  // namespace corvane::utils
