#include "mpcore/tunnel/task_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "base/futex.h"

namespace corvane::tunnel {

// One post for one waiter, slept on directly: a condition variable's waiter comes back holding
// its mutex marked contended, so every hand-over would cost a third system call to unlock it.
class HandOverPost {
 public:
  // What the giver wrote before is seen by the taker after Take returns.
  void Give() {
    if (state_.exchange(kPosted, std::memory_order_acq_rel) == kAsleep) {
      base::FutexWakeOne(state_);
    }
  }
  // Waits for the Give, then readies the post for the next one.
  void Take() {
    uint32_t s = kEmpty;
    if (state_.compare_exchange_strong(s, kAsleep, std::memory_order_acquire,
                                       std::memory_order_acquire)) {
      while (state_.load(std::memory_order_acquire) == kAsleep) base::FutexWait(state_, kAsleep);
    }
    state_.store(kEmpty, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kEmpty = 0, kPosted = 1, kAsleep = 2;
  std::atomic<uint32_t> state_{kEmpty};
};

// An idle thread waits on a post of its own, so that handing it a task, or many threads
// finishing at once, does not pile every waker and wakee onto the pool's one lock.
struct TaskPool::Worker {
  HandOverPost wake;
  // Written by the one who takes this worker off the idle list, before it gives `wake`.
  std::function<void()> next;
  bool stop = false;
};

struct PooledTask::Done {
  HandOverPost post;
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
    w->stop = true;
    w->wake.Give();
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
    w->next = std::move(fn);
    // `w` keeps the Worker alive should its thread run the task and end before Give returns.
    w->wake.Give();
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
    self.wake.Take();
    if (self.stop) break;  // the pool is ending: it has taken this one off its list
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
    // `done` outlives a joiner that has returned already.
    done->post.Give();
  });
  joined_ = static_cast<bool>(err_);
}

PooledTask::~PooledTask() { Join(); }

void PooledTask::Join() {
  if (joined_) return;
  joined_ = true;
  done_->post.Take();
}

}  // namespace corvane::tunnel
