// A close-only signal: starts open, is closed once, and stays closed. Every waiter, present
// and future, sees the close. Any thread may call any method; the owner may destroy it as
// soon as a wait has returned closed, even while Close is still returning.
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
    if (closed_.load(std::memory_order_acquire)) return false;
    return NotifyWaitersIf([this] { return !closed_.exchange(true, std::memory_order_acq_rel); });
  }
  // Once this has returned true, the latch may be destroyed.
  bool IsClosed() const {
    if (!closed_.load(std::memory_order_acquire)) return false;
    PassNotifier();
    return true;
  }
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
