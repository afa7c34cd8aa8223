// Every piece of code that reads time takes a Clock. SystemClock() in production; tests use
// ManualClock and move time by hand.
#pragma once

#include <atomic>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The process's monotonic and wall clocks.
Clock& SystemClock();

// Time stands still until the test moves it. Starts at a fixed instant far from the zero time.
class ManualClock : public Clock {
 public:
  ManualClock();
  Time Now() const override { return Time::FromNanos(mono_.load(std::memory_order_acquire)); }
  WallTime WallNow() const override {
    return WallTime::FromUnixNanos(wall_.load(std::memory_order_acquire));
  }
  void Advance(Duration d);
  void SetWall(WallTime w) { wall_.store(w.UnixNanos(), std::memory_order_release); }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_;
};

}  // namespace base
