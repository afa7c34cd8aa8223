#include "mpcore/tunnel/task_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace corvane::tunnel {

struct TaskPool::Worker {
  std::condition_variable cv;
  std::function<void()> next;
};

TaskPool::TaskPool(std::string name, size_t maxIdle)
    : name_(name.substr(0, 15)), maxIdle_(maxIdle) {}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> l(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  ended_.wait(l, [&] { return threads_ == 0; });
}

base::Error TaskPool::Go(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->next = std::move(fn);
      w->cv.notify_one();
      return {};
    }
    ++threads_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable { Loop(std::move(fn)); }).detach();
    return {};
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> l(mu_);
    --threads_;
    ended_.notify_all();
    return base::Error::New(std::string("cannot start a thread: ") + e.what());
  }
}

void TaskPool::Loop(std::function<void()> fn) {
  pthread_setname_np(pthread_self(), name_.c_str());
  Worker self;
  for (;;) {
    fn();
    fn = nullptr;  // the task's captures end with the task, not with the next one
    std::unique_lock<std::mutex> l(mu_);
    if (!stopping_ && idle_.size() < maxIdle_) {
      idle_.push_back(&self);
      self.cv.wait(l, [&] { return self.next != nullptr || stopping_; });
      if (self.next != nullptr) {
        fn = std::move(self.next);
        self.next = nullptr;
        continue;
      }
      std::erase(idle_, &self);
    }
    // Nothing of the pool is touched once this lock is released.
    if (--threads_ == 0) ended_.notify_all();
    return;
  }
}

size_t TaskPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

size_t TaskPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_;
}

TaskPool& ConnTasks() {
  static TaskPool* pool = new TaskPool("conn", 64);
  return *pool;
}

PooledTask::PooledTask(TaskPool& pool, std::function<void()> fn) {
  err_ = pool.Go([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // the captures end before Join returns
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_one();
  });
  if (err_) done_ = true;
}

PooledTask::~PooledTask() { Join(); }

void PooledTask::Join() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return done_; });
}

}  // namespace corvane::tunnel
