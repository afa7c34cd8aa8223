// WaitGroup: counts work in flight; Wait blocks until the count is back at zero. Add before
// starting the work, Done when it ends. Any thread may call any method; the owner may destroy
// the group as soon as Wait has returned.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

class WaitGroup final : public Waitable {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (may be negative). A count that would fall below zero is a caller's bug: the
  // count stops at zero and Add returns false instead of aborting.
  bool Add(int64_t n) {
    bool ok = true;
    NotifyWaitersIf([&] {
      std::lock_guard<std::mutex> l(mu_);
      count_ += n;
      if (count_ < 0) {
        count_ = 0;
        ok = false;
      }
      return count_ == 0;
    });
    return ok;
  }
  bool Done() { return Add(-1); }
  int64_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

  void Wait() { WaitUntil(Time(), nullptr); }
  // True when the count reached zero before `deadline` on `clock` passed.
  bool WaitUntil(Time deadline, Clock* clock) {
    Parker p(clock, deadline);
    p.Watch(Waiters());
    for (;;) {
      p.Reset();
      if (Ready()) return true;
      if (p.Expired()) return false;
      p.Wait();
    }
  }
  bool WaitUntil(Time deadline, Clock& clock) { return WaitUntil(deadline, &clock); }

  // Once this has returned true, the group may be destroyed.
  bool Ready() const override {
    if (Count() != 0) return false;
    PassNotifier();
    return true;
  }

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
};

}  // namespace base
