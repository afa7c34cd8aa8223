#include "mpcore/utils/conn_tasks.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace corvane::utils {

bool ConnTasks::Spawn(std::string name, std::function<void()> fn) {
  std::list<Entry> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  finished.clear();  // joins, outside the lock; each has returned already
  auto t = base::TrySpawn(std::move(name), [fn = std::move(fn), done] {
    fn();
    done->store(true, std::memory_order_release);
  });
  if (!t.ok()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(Entry{std::move(*t), done});
  return true;
}

void ConnTasks::JoinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();
  }
}

size_t ConnTasks::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

bool SpawnDetached(const std::string& name, std::function<void()> fn) {
  try {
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
