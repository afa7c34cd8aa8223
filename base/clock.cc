#include "base/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>
#include <vector>

namespace base {

namespace {
int64_t ReadClock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromNanos(ReadClock(CLOCK_MONOTONIC)); }
  WallTime WallNow() const override { return WallTime::FromUnixNanos(ReadClock(CLOCK_REALTIME)); }
};
}  // namespace

// One thread per clock that uses it: an ordered queue and a condition variable. Callbacks run
// without the lock so that they may schedule or cancel. The thread is woken only for an entry
// due before the time it sleeps until: an event loop re-arms its timer on every turn, mostly
// later, and a wake-up per turn costs more than the turn.
class TimerService {
 public:
  TimerService() : thread_([this] { Run(); }) {}
  ~TimerService() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Schedule(Time when, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = next_id_++;
    int64_t at = when.Nanos();
    bool earliest = queue_.empty() || std::make_pair(at, id) < queue_.begin()->first;
    queue_.emplace(std::make_pair(at, id), std::move(fn));
    when_of_[id] = at;
    if (earliest && at < sleepUntil_) cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> l(mu_);
    auto it = when_of_.find(id);
    if (it == when_of_.end()) return false;
    auto q = queue_.find(std::make_pair(it->second, id));
    dropped = std::move(q->second);
    queue_.erase(q);
    when_of_.erase(it);
    return true;
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        sleepUntil_ = std::numeric_limits<int64_t>::max();
        cv_.wait(l);
        sleepUntil_ = kAwake;
        continue;
      }
      auto first = queue_.begin();
      // Saturating: the zero time and far-away instants must not overflow.
      int64_t wait = (Duration::Nanoseconds(first->first.first) -
                      Duration::Nanoseconds(ReadClock(CLOCK_MONOTONIC)))
                         .Nanos();
      if (wait > 0) {
        // Capped so that the library's conversion to an absolute time cannot overflow.
        constexpr int64_t kMaxWait = 1000LL * 1000000000;
        sleepUntil_ = first->first.first;
        cv_.wait_for(l, std::chrono::nanoseconds(std::min(wait, kMaxWait)));
        sleepUntil_ = kAwake;
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      when_of_.erase(first->first.second);
      queue_.erase(first);
      l.unlock();
      fn();
      fn = nullptr;  // destroy captured state outside the lock as well
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, int64_t> when_of_;
  uint64_t next_id_ = 1;
  // While awake the thread looks at the queue again before it sleeps, so no entry needs a wake.
  static constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();
  int64_t sleepUntil_ = kAwake;  // under mu_
  bool stop_ = false;
  std::thread thread_;
};

Clock::Clock() = default;
Clock::~Clock() = default;

uint64_t Clock::ScheduleAt(Time when, std::function<void()> fn) {
  std::call_once(service_once_, [this] { service_ = std::make_unique<TimerService>(); });
  return service_->Schedule(when, std::move(fn));
}

bool Clock::Cancel(uint64_t id) {
  std::call_once(service_once_, [this] { service_ = std::make_unique<TimerService>(); });
  return service_->Cancel(id);
}

Clock& SystemClock() {
  // Never destroyed: tasks may still read it while the process exits.
  static RealClock* c = new RealClock;
  return *c;
}

// 1000 s after an arbitrary origin; 2026-01-01T00:00:00Z on the wall.
ManualClock::ManualClock() : mono_(1000LL * 1000000000), wall_(1767225600LL * 1000000000) {}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> serial(advance_mu_);
  int64_t step = d.Nanos() > 0 ? d.Nanos() : 0;
  int64_t target = (Duration::Nanoseconds(mono_.load()) + Duration::Nanoseconds(step)).Nanos();
  auto move_to = [this](int64_t at) {
    int64_t now = mono_.load();
    if (at <= now) return;
    wall_.fetch_add(at - now, std::memory_order_acq_rel);
    mono_.store(at, std::memory_order_release);
  };
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty() || queue_.begin()->first.first > target) {
        // Moved under the queue lock: a callback scheduled from now on either is seen by
        // this check or finds the clock already at its target.
        move_to(target);
        return;
      }
      auto first = queue_.begin();
      move_to(first->first.first);
      fn = std::move(first->second);
      when_of_.erase(first->first.second);
      queue_.erase(first);
    }
    fn();
  }
}

uint64_t ManualClock::ScheduleAt(Time when, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t id = next_id_++;
  queue_.emplace(std::make_pair(when.Nanos(), id), std::move(fn));
  when_of_[id] = when.Nanos();
  return id;
}

bool ManualClock::Cancel(uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> l(mu_);
  auto it = when_of_.find(id);
  if (it == when_of_.end()) return false;
  auto q = queue_.find(std::make_pair(it->second, id));
  dropped = std::move(q->second);
  queue_.erase(q);
  when_of_.erase(it);
  return true;
}

size_t ManualClock::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

Time ManualClock::NextDue() const {
  std::lock_guard<std::mutex> l(mu_);
  if (queue_.empty()) return Time();
  return Time::FromNanos(queue_.begin()->first.first);
}

}  // namespace base
