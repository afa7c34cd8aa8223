#include "mpcore/tunnel/task_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace corvane::tunnel {

// An idle thread waits on a lock of its own, so that handing it a task, or many threads
// finishing at once, does not pile every waker and wakee onto the pool's one lock.
struct TaskPool::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> next;  // guarded by mu
  bool stop = false;           // guarded by mu
};

TaskPool::TaskPool(std::string name, size_t maxIdle)
    : name_(name.substr(0, 15)), maxIdle_(maxIdle) {}

TaskPool::~TaskPool() {
  std::vector<std::shared_ptr<Worker>> idle;
  std::unique_lock<std::mutex> l(mu_);
  stopping_ = true;
  idle.swap(idle_);
  l.unlock();
  for (const auto& w : idle) {
    {
      std::lock_guard<std::mutex> wl(w->mu);
      w->stop = true;
    }
    w->cv.notify_one();
  }
  l.lock();
  ended_.wait(l, [&] { return threads_ == 0; });
}

base::Error TaskPool::Go(std::function<void()> fn) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++threads_;
    }
  }
  if (w != nullptr) {
    {
      std::lock_guard<std::mutex> wl(w->mu);
      w->next = std::move(fn);
    }
    // After the lock, so the worker does not wake only to wait for it; `w` keeps the Worker
    // alive should its thread run the task and end first.
    w->cv.notify_one();
    return {};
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
  auto worker = std::make_shared<Worker>();
  Worker& self = *worker;
  for (;;) {
    fn();
    fn = nullptr;  // the task's captures end with the task, not with the next one
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!stopping_ && idle_.size() < maxIdle_) {
        idle_.push_back(worker);
      } else {
        // Nothing of the pool is touched once this lock is released.
        if (--threads_ == 0) ended_.notify_all();
        return;
      }
    }
    std::unique_lock<std::mutex> wl(self.mu);
    self.cv.wait(wl, [&] { return self.next != nullptr || self.stop; });
    if (self.next == nullptr) break;  // the pool is ending: it has taken this one off its list
    fn = std::move(self.next);
    self.next = nullptr;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (--threads_ == 0) ended_.notify_all();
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

PooledTask::PooledTask(TaskPool& pool, std::function<void()> fn)
    : done_(std::make_shared<Done>()) {
  err_ = pool.Go([done = done_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // the captures end before Join returns
    {
      std::lock_guard<std::mutex> l(done->mu);
      done->done = true;
    }
    // After the lock: the joiner does not wake only to wait for it. `done` outlives a joiner
    // that has returned already.
    done->cv.notify_one();
  });
  if (err_) done_->done = true;
}

PooledTask::~PooledTask() { Join(); }

void PooledTask::Join() {
  std::unique_lock<std::mutex> l(done_->mu);
  done_->cv.wait(l, [&] { return done_->done; });
}

}  // namespace corvane::tunnel
