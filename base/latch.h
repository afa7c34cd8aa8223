// A close-only signal: starts open, is closed once, and stays closed. Every waiter, present
// and future, sees the close. Any thread may call any method.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

class Latch final : public Waitable {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Closes the latch and wakes every waiter. True for the call that closed it.
  bool Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
    NotifyWaiters();
    return true;
  }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  bool Ready() const override { return IsClosed(); }

  // Blocks until closed.
  void Wait() { WaitUntil(Time(), nullptr); }
  // Blocks until closed or until `deadline` on `clock` has passed; true when closed.
  // A zero deadline (or a null clock) waits without limit.
  bool WaitUntil(Time deadline, Clock* clock) {
    if (IsClosed()) return true;
    Parker p(clock, deadline);
    p.Watch(Waiters());
    for (;;) {
      p.Reset();
      if (IsClosed()) return true;
      if (p.Expired()) return false;
      p.Wait();
    }
  }
  bool WaitUntil(Time deadline, Clock& clock) { return WaitUntil(deadline, &clock); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace base
