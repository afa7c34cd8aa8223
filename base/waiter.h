// The parking machinery under every blocking call of the runtime kit. A Waiter is one parked
// thread; a Waitable is anything a Select or a blocking call can wait on (channels, latches,
// one-shots, wait groups). Sources call NotifyWaiters after every change that could make
// Ready() true; a waiter re-checks the state after each wake-up, so spurious wake-ups are fine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/spin_mutex.h"
#include "base/time.h"

namespace base {

// One parked thread. Notify may come from any thread; Reset/Wait only from the owner.
// A wake-up that arrives between Reset and Wait is not lost. A Notify to a waiter that is not
// parked is one atomic exchange; a parked waiter is woken with one futex wake.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  void Notify() {
    // Release: whatever changed before the Notify is seen by the owner once it sees the
    // wake-up. Callers keep the waiter alive across this call (the list lock or shared
    // ownership), which is what lets Wake use the word after the exchange has let the owner
    // return; a stale wake that meets the owner parked again is a spurious one it absorbs.
    if (state_.exchange(kNotified, std::memory_order_release) == kParked) Wake();
  }
  // Notify in two steps, for a caller that must not make the system call where it stands:
  // true when the owner sleeps and needs WakeUp, which the caller then makes while it keeps
  // the waiter alive.
  bool MarkNotified() { return state_.exchange(kNotified, std::memory_order_release) == kParked; }
  void WakeUp() { Wake(); }
  // An RMW, so it reads the latest Notify and acquires what that Notify published.
  void Reset() { state_.exchange(kIdle, std::memory_order_acquire); }
  void Wait() {
    uint32_t s = kIdle;
    if (state_.compare_exchange_strong(s, kParked, std::memory_order_acquire)) Park();
  }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kNotified = 1;
  static constexpr uint32_t kParked = 2;  // the owner sleeps (or is about to) on the word
  void Park();
  void Wake();

  std::atomic<uint32_t> state_{kIdle};
};

// Waiters to wake on a change. Once Remove returns, the list will not touch the waiter again.
class WaiterList {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void NotifyAll();
  // Runs `change` under the list lock and, when it returns true, wakes every waiter before
  // letting go. With `Pass`, this is what lets a waiter's owner destroy the source.
  template <typename F>
  bool NotifyAllIf(F&& change) {
    std::lock_guard<SpinMutex> l(mu_);
    if (!change()) return false;
    for (Waiter* w : waiters_) w->Notify();
    return true;
  }
  // Returns once no NotifyAllIf is in progress. Never call it inside one.
  void Pass() const { std::lock_guard<SpinMutex> l(mu_); }
  size_t Size() const;

 private:
  mutable SpinMutex mu_;
  std::vector<Waiter*> waiters_;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a receive or wait on this source would not block now (a closed channel is
  // ready: its receive reports the close). Any thread.
  virtual bool Ready() const = 0;
  WaiterList& Waiters() { return waiters_; }

 protected:
  void NotifyWaiters() { waiters_.NotifyAll(); }
  // For a source whose owner may destroy it as soon as a waiter sees the change: the change
  // is made and the waiters woken under the list lock, and a waiter that saw it calls
  // PassNotifier (a Parker's end passes it too) before it returns.
  template <typename F>
  bool NotifyWaitersIf(F&& change) {
    return waiters_.NotifyAllIf(std::forward<F>(change));
  }
  void PassNotifier() const { waiters_.Pass(); }

 private:
  WaiterList waiters_;
};

// One blocking call in progress: watches some waiter lists and, with a deadline, asks the
// clock to wake it then. Used on the stack of the blocking thread only.
//   Parker p(clock, deadline); p.Watch(list);
//   for (;;) { p.Reset(); if (condition) break; if (p.Expired()) break; p.Wait(); }
class Parker {
 public:
  // A zero deadline waits without limit; `clock` may then be null.
  Parker(Clock* clock, Time deadline);
  // Parks on `waiter`, which the caller keeps subscribed elsewhere as well.
  Parker(Clock* clock, Time deadline, std::shared_ptr<Waiter> waiter);
  ~Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void Watch(WaiterList& list);
  void Reset() { waiter_->Reset(); }
  void Wait() { waiter_->Wait(); }
  // True once the deadline (if any) has passed on the clock.
  bool Expired() const;
  // The parked waiter itself, for sources that wake one chosen waiter directly.
  std::shared_ptr<Waiter> SharedWaiter() const { return waiter_; }

 private:
  Clock* clock_;
  Time deadline_;
  uint64_t timer_id_ = 0;
  std::shared_ptr<Waiter> waiter_;
  std::vector<WaiterList*> lists_;
};

}  // namespace base
