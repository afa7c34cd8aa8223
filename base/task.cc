#include "base/task.h"

#include <pthread.h>

#include <utility>

namespace base {

Task::Task(std::string name, std::function<void()> fn) : name_(std::move(name)) {
  std::string short_name = name_.substr(0, 15);
  thread_ = std::thread([short_name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), short_name.c_str());
    fn();
  });
}

Result<Task> TrySpawn(std::string name, std::function<void()> fn) {
  try {
    return Task(std::move(name), std::move(fn));
  } catch (const std::exception& e) {
    return Error::New(std::string("cannot start a thread: ") + e.what());
  }
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the task is ending itself; joining would deadlock
    return;
  }
  thread_.join();
}

void TaskSet::Spawn(std::string name, std::function<void()> fn) {
  Task t(std::move(name), std::move(fn));
  std::lock_guard<std::mutex> l(mu_);
  tasks_.push_back(std::move(t));
}

void TaskSet::JoinAll() {
  // Bounded by the tasks that exist: each round joins every task present at its start, and a
  // round that finds none ends the loop.
  for (;;) {
    std::vector<Task> round;
    {
      std::lock_guard<std::mutex> l(mu_);
      round.swap(tasks_);
    }
    if (round.empty()) return;
    for (Task& t : round) t.Join();
  }
}

size_t TaskSet::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

}  // namespace base
