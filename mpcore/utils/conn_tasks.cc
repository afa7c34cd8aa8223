/*
 * Tracks detached threads by a count rather than by handles: Spawn raises it, each thread lowers
 * it when its function is done, and JoinAll sleeps until it is zero.
 */
#include "mpcore/utils/conn_tasks.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace corvane::utils {

bool ConnTasks::Spawn(std::string name, std::function<void()> fn) {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Counted before the thread exists, so a JoinAll right after Spawn cannot miss it.
    s->live++;
  }
  const bool started = SpawnDetached(name, [s, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before the owner may
    std::lock_guard<std::mutex> lock(s->mu);
    if (--s->live == 0) s->idle.notify_all();
  });
  // No thread will lower the count, so it is taken back here; otherwise JoinAll would wait
  // forever.
  if (!started) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (--s->live == 0) s->idle.notify_all();
  }
  return started;
}

void ConnTasks::JoinAll() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->live == 0; });
}

size_t ConnTasks::Size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->live;
}

bool SpawnDetached(const std::string& name, std::function<void()> fn) {
  try {
    // Linux refuses thread names over 15 characters.
    std::thread t([name = name.substr(0, 15), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.c_str());
      fn();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace corvane::utils
