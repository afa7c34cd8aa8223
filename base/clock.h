// Every piece of code that reads time takes a Clock. SystemClock() in production; tests use
// ManualClock and move time by hand.
//
// A clock also runs timed callbacks (ScheduleAt): timers, tickers, context time-outs and every
// wait with a deadline are built on it, so a ManualClock drives all of them from Advance and
// tests need no sleeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/time.h"

namespace base {

class TimerService;

class Clock {
 public:
  Clock();
  virtual ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  virtual Time Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Runs `fn` once, no earlier than `when` (a zero or past `when` means as soon as possible),
  // on a thread of the clock's choosing: the clock's timer thread by default, the caller of
  // ManualClock::Advance for a manual clock. Never runs `fn` before returning. `fn` must be
  // short and must not block: it typically does a non-blocking send or wakes a waiter.
  // Returns an id (never 0) for Cancel. Any thread may call.
  virtual uint64_t ScheduleAt(Time when, std::function<void()> fn);
  // Drops a pending callback. True when it was removed before it started; false when it has
  // run, is running or was unknown. Callbacks therefore must not rely on Cancel to keep the
  // objects they touch alive: they hold shared ownership or check a generation.
  virtual bool Cancel(uint64_t id);

 private:
  // The default scheduling treats Now() as the process's monotonic clock.
  std::once_flag service_once_;
  std::unique_ptr<TimerService> service_;
};

// The process's monotonic and wall clocks. Lives until the process ends.
Clock& SystemClock();

// Time stands still until the test moves it. Starts at a fixed instant far from the zero time.
class ManualClock : public Clock {
 public:
  ManualClock();
  Time Now() const override { return Time::FromNanos(mono_.load(std::memory_order_acquire)); }
  WallTime WallNow() const override {
    return WallTime::FromUnixNanos(wall_.load(std::memory_order_acquire));
  }
  // Moves time forward by `d` (negative is treated as 0), stepping through every scheduled
  // callback that falls due in order of its time: the clock reads exactly that callback's time
  // while it runs. Callbacks scheduled by callbacks run too when they fall due within `d`.
  // Runs on the caller's thread; concurrent Advance calls are serialised; not to be called
  // from a callback. A callback scheduled for a time that has already passed runs at the
  // next Advance (Advance(Duration()) runs just those).
  void Advance(Duration d);
  void SetWall(WallTime w) { wall_.store(w.UnixNanos(), std::memory_order_release); }

  uint64_t ScheduleAt(Time when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;
  // Callbacks waiting to run: lets a test see that another thread has started a timed wait.
  size_t Pending() const;
  // The earliest pending time, or the zero time when nothing is pending.
  Time NextDue() const;

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_;
  std::mutex advance_mu_;  // serialises Advance
  mutable std::mutex mu_;  // guards the queue below
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, int64_t> when_of_;
  uint64_t next_id_ = 1;
};

}  // namespace base
