// OneShot<T>: a result slot that the first offer fills. Later offers are refused; Close()
// without an offer means "no result". Waiters see either the value or the close. Any thread
// may call any method; the owner may destroy the slot as soon as a wait has returned.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

template <typename T>
class OneShot final : public Waitable {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores `v` unless a value was offered or the slot closed; true when stored.
  bool Offer(T v) {
    return NotifyWaitersIf([&] {
      std::lock_guard<std::mutex> l(mu_);
      if (done_) return false;
      value_ = std::move(v);
      done_ = true;
      return true;
    });
  }
  // Ends the slot without a value (no effect after an offer). True when it ended it.
  bool Close() {
    return NotifyWaitersIf([&] {
      std::lock_guard<std::mutex> l(mu_);
      if (done_) return false;
      done_ = true;
      return true;
    });
  }

  // The value, if one was offered (a copy: every reader sees it).
  std::optional<T> TryGet() const {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  // Waits for an offer or the close; empty when closed without a value.
  std::optional<T> Wait() { return WaitUntil(Time(), nullptr); }
  // As Wait, but also gives up at `deadline` on `clock` (empty then too).
  std::optional<T> WaitUntil(Time deadline, Clock* clock) {
    Parker p(clock, deadline);
    p.Watch(Waiters());
    for (;;) {
      p.Reset();
      {
        std::lock_guard<std::mutex> l(mu_);
        if (done_) return value_;
      }
      if (p.Expired()) return std::nullopt;
      p.Wait();
    }
  }
  std::optional<T> WaitUntil(Time deadline, Clock& clock) { return WaitUntil(deadline, &clock); }

  // Once this has returned true, the slot may be destroyed.
  bool Ready() const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!done_) return false;
    }
    PassNotifier();
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<T> value_;
};

}  // namespace base
