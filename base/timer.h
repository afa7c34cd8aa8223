// Timer: a resettable one-shot deadline timer whose tick arrives on a one-slot channel, with
// the bookkeeping the statistics dumps read (read flag, drain count, deadline).
//
// Ownership: one task owns a Timer and is the only one to call Reset, SetRead, Stop and to
// receive from Chan(). HasRead, DrainCounter and Deadline may be read from any thread.
// The owner calls SetRead right after taking a tick from Chan().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"

namespace base {

class Timer {
 public:
  // Armed for the longest representable duration, so it does not fire until Reset.
  explicit Timer(Clock& clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Where the tick arrives: the clock's time at firing. Capacity 1.
  base::Chan<Time>& Chan() { return state_->ch; }

  // Re-arms for `deadline`:
  // 1. the same deadline while the read flag is clear leaves the pending arming alone;
  // 2. otherwise the underlying timer is stopped, and if it had already fired or was stopped
  //    while the read flag is clear, one drain is counted and a waiting tick is taken out
  //    without blocking;
  // 3. a non-zero deadline arms it (a past deadline fires at once); the zero time leaves the
  //    timer stopped;
  // 4. the read flag is cleared and the deadline stored.
  void Reset(Time deadline);
  void SetRead() { read_.store(true, std::memory_order_relaxed); }
  bool HasRead() const { return read_.load(std::memory_order_relaxed); }
  uint64_t DrainCounter() const { return drain_.load(std::memory_order_relaxed); }
  Time Deadline() const { return Time::FromNanos(deadline_.load(std::memory_order_relaxed)); }
  // Stops the underlying timer; true when it was armed and had not fired yet.
  bool Stop();

 private:
  struct State {
    explicit State(Clock& c) : clock(c) {}
    Clock& clock;
    std::mutex mu;  // guards armed, gen, id
    base::Chan<Time> ch{1};
    bool armed = false;
    uint64_t gen = 0;  // bumped by every stop and arm, so a stale callback does nothing
    uint64_t id = 0;   // the clock's callback id, 0 when none
  };
  void Arm(Time when);
  static void Fire(const std::shared_ptr<State>& s, uint64_t gen);

  std::shared_ptr<State> state_;
  std::atomic<bool> read_{false};
  std::atomic<uint64_t> drain_{0};
  std::atomic<int64_t> deadline_{Time().Nanos()};
};

// The constructor under its usual name.
inline std::unique_ptr<Timer> NewTimer(Clock& clock) { return std::make_unique<Timer>(clock); }

}  // namespace base
