// Select: waits on several sources at once and tells which one is ready.
//
// Sources are Waitables (Chan<T>, Latch, OneShot<T>, WaitGroup) and, through their channels
// or latches, timers, tickers and contexts. Wait returns the index of a ready source; the
// caller then takes from it (TryRecv on a channel). Each call starts scanning one place after
// the source it returned last, so a source that is always ready cannot starve the others:
// every ready source is served within as many calls as there are sources.
//
//   Select sel(clock);
//   const int kPacket = sel.Add(receivedPackets), kTick = sel.Add(ackTicker),
//             kTimer = sel.Add(timer), kDone = sel.Add(*ctx);
//   for (;;) {
//     int i = sel.Wait();
//     if (i == kDone) break;
//     if (i == kPacket) { if (auto p = receivedPackets.TryRecv()) Handle(*p); }
//     if (i == kTimer) { timer.Chan().TryRecv(); timer.SetRead(); ... }
//   }
//
// A Select belongs to one thread. The sources must outlive it. Being ready is a snapshot: with
// several consumers of one channel the value may be gone by the time the caller takes it, so
// take with TryRecv and treat an empty result as a spurious wake-up.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ticker.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/waiter.h"

namespace base {

class Select {
 public:
  static constexpr int kTimeout = -1;  // the deadline passed first
  static constexpr int kNone = -2;     // nothing to wait for: no source on, no deadline

  // `clock` measures the deadlines given to WaitUntil.
  explicit Select(Clock& clock = SystemClock());
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a source, switched on; returns its index (0, 1, 2, ... in order of adding).
  int Add(Waitable& source);
  int Add(Timer& timer) { return Add(timer.Chan()); }
  int Add(Ticker& ticker) { return Add(ticker.Chan()); }
  int Add(Context& ctx) { return Add(ctx.Done()); }

  // Switches a source off or on; a switched-off source is never reported (for example a
  // channel that has been closed and must not be seen again).
  void Enable(int index, bool on);
  bool Enabled(int index) const;

  // Blocks until a source is ready; kNone when every source is off.
  int Wait() { return WaitUntil(Time()); }
  // As Wait, but gives up with kTimeout once `deadline` has passed on the clock. A zero
  // deadline waits without limit.
  int WaitUntil(Time deadline);
  // A ready source or kTimeout, without waiting.
  int Poll();

 private:
  struct Case {
    Waitable* source;
    bool on;
  };
  int Scan();

  Clock& clock_;
  std::vector<Case> cases_;
  size_t start_ = 0;
  std::shared_ptr<Waiter> waiter_;  // subscribed to every source that is on
};

}  // namespace base
