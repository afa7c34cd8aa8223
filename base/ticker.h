// Ticker: ticks every period on a one-slot channel. A tick that finds the slot full is
// dropped, and a late tick does not make up for missed ones: the next tick is the first
// period boundary after now. The tick value is the clock's time at the tick.
//
// One task owns a Ticker and receives from Chan(); Stop and Reset may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"

namespace base {

class Ticker {
 public:
  // Starts ticking: the first tick comes one period from now. A period that is not positive
  // leaves the ticker stopped.
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  base::Chan<Time>& Chan() { return state_->ch; }
  // No ticks after Stop returns (one already in the channel stays there).
  void Stop();
  // Restarts with a new period, counted from now.
  void Reset(Duration period);
  Duration Period() const;

 private:
  struct State {
    explicit State(Clock& c) : clock(c) {}
    Clock& clock;
    mutable std::mutex mu;  // guards everything below
    base::Chan<Time> ch{1};
    Duration period;
    Time origin;       // ticks fall on origin + k * period
    uint64_t gen = 0;  // bumped by Stop and Reset, so a stale callback does nothing
    uint64_t id = 0;
  };
  static void ScheduleLocked(const std::shared_ptr<State>& s, Time when);
  static void Tick(const std::shared_ptr<State>& s, uint64_t gen);

  std::shared_ptr<State> state_;
};

}  // namespace base
