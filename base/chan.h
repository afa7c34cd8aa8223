// Chan<T>: a bounded queue between tasks, many senders and many receivers.
//
// Capacity n > 0 buffers up to n values. Capacity 0 is a hand-over: a value passes only
// directly from a sender to a receiver. Close() is idempotent and wakes every waiter, senders
// included; after it, sends fail and receivers drain what is buffered, then see the close.
// Nothing here throws or aborts on misuse. Any thread may call any method; destroy a channel
// only after every task that uses it has stopped.
//
// A Chan is a Waitable: a Select reports it ready when a receive would not block (a value is
// there, a sender is handing one over, or it is closed). A Select never counts as a waiting
// receiver, so TrySend on a hand-over channel succeeds only for a receiver blocked in Recv.
//
// Ready() and Size() read atomic copies kept beside the locked state, so a Select scanning
// many sources takes no channel's lock; the copies change under the lock before the wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan_ring.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/spin_mutex.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

template <typename T>
class Chan final : public Waitable {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity), buf_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends without waiting. False when full, closed, or (hand-over) no receiver is waiting;
  // the value is then dropped and the caller counts the drop.
  bool TrySend(T v) {
    std::shared_ptr<Waiter> handed;
    {
      std::lock_guard<SpinMutex> l(mu_);
      if (closed_) return false;
      if (capacity_ == 0) {
        if (receivers_.empty()) return false;
        handed = Hand(std::move(v));
      } else {
        if (buf_.size() >= capacity_) return false;
        buf_.push_back(std::move(v));
      }
      PublishLocked();
    }
    if (handed) handed->Notify();
    NotifyWaiters();
    return true;
  }

  // Sends the values of `vs` from the front while there is room, with one wake-up for all of
  // them, and removes the values sent; what stays in `vs` was refused (full or closed). A
  // hand-over channel refuses them all.
  size_t TrySendAll(std::vector<T>& vs) {
    size_t n = 0;
    {
      std::lock_guard<SpinMutex> l(mu_);
      if (closed_ || capacity_ == 0) return 0;
      while (n < vs.size() && buf_.size() < capacity_) buf_.push_back(std::move(vs[n++]));
      if (n > 0) PublishLocked();
    }
    vs.erase(vs.begin(), vs.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) NotifyWaiters();
    return n;
  }

  // Sends, waiting for room (hand-over: for a receiver to take the value). False when the
  // channel is closed before the value was taken, or when `ctx` (if given) ends first.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }
  bool Send(T v, Context& ctx) { return SendImpl(std::move(v), &ctx); }

  // A value if one can be had without waiting.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    bool sender_freed = false;
    {
      std::lock_guard<SpinMutex> l(mu_);
      sender_freed = TakeLocked(out);
    }
    if (sender_freed) senders_.NotifyAll();
    return out;
  }

  // Waits for a value. Empty once the channel is closed and drained.
  std::optional<T> Recv() { return RecvImpl(Time(), nullptr, nullptr); }
  // As Recv, but also gives up when `ctx` ends.
  std::optional<T> Recv(Context& ctx) { return RecvImpl(Time(), nullptr, &ctx); }
  // As Recv, but gives up once `deadline` on `clock` has passed (a zero deadline waits without
  // limit). Empty on time-out or close; IsClosed() tells which.
  std::optional<T> RecvUntil(Time deadline, Clock& clock) {
    return RecvImpl(deadline, &clock, nullptr);
  }

  // Idempotent; true for the call that closed. Values still buffered stay receivable; values
  // offered by blocked hand-over senders are withdrawn and those senders get false.
  bool Close() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard<SpinMutex> l(mu_);
      if (closed_) return false;
      closed_ = true;
      offers_.clear();
      PublishLocked();
      for (auto* r : receivers_) wake.push_back(r->waiter);
      receivers_.clear();
    }
    for (auto& w : wake) w->Notify();
    NotifyWaiters();
    senders_.NotifyAll();
    return true;
  }

  bool IsClosed() const { return closedCopy_.load(std::memory_order_acquire); }
  // Buffered values (always 0 for a hand-over channel).
  size_t Size() const { return sizeCopy_.load(std::memory_order_acquire); }
  size_t Capacity() const { return capacity_; }
  // Threads blocked in Send, and waiters of receives (blocked Recv calls and Selects that
  // include this channel). For tests that must know a call is parked.
  size_t BlockedSenders() const { return senders_.Size(); }
  size_t BlockedReceivers() { return Waiters().Size(); }

  bool Ready() const override { return readyCopy_.load(std::memory_order_acquire); }

 private:
  // A blocked hand-over sender's value; `taken` lives on the sender's stack.
  struct Offer {
    T value;
    bool* taken;
  };
  // A receiver blocked on a hand-over channel, waiting for a sender to fill `value`.
  struct Receiver {
    std::optional<T> value;
    std::shared_ptr<Waiter> waiter;
  };

  // Gives `v` to the longest-waiting receiver; returns that receiver's waiter to notify.
  std::shared_ptr<Waiter> Hand(T v) {
    Receiver* r = receivers_.front();
    receivers_.pop_front();
    r->value = std::move(v);
    return r->waiter;
  }

  // Takes a buffered or offered value into `out`; true when a blocked sender was freed.
  bool TakeLocked(std::optional<T>& out) {
    if (!buf_.empty()) {
      out = std::move(buf_.front());
      buf_.pop_front();
      PublishLocked();
      return true;
    }
    if (!offers_.empty()) {
      out = std::move(offers_.front().value);
      *offers_.front().taken = true;
      offers_.pop_front();
      PublishLocked();
      return true;
    }
    return false;
  }

  void PublishLocked() {
    sizeCopy_.store(buf_.size(), std::memory_order_release);
    closedCopy_.store(closed_, std::memory_order_release);
    readyCopy_.store(closed_ || !buf_.empty() || !offers_.empty(), std::memory_order_release);
  }

  bool SendImpl(T v, Context* ctx) {
    Parker p(nullptr, Time());
    p.Watch(senders_);
    if (ctx) p.Watch(ctx->Done().Waiters());
    bool taken = false;    // set by the receiver that takes our hand-over offer
    bool offered = false;  // our value sits in offers_
    for (;;) {
      p.Reset();
      std::shared_ptr<Waiter> handed;
      bool done = false;
      bool result = false;
      bool notify = false;
      {
        std::lock_guard<SpinMutex> l(mu_);
        if (offered) {
          if (taken) {
            done = result = true;
          } else if (closed_) {
            done = true;  // Close withdrew the offer
          } else if (ctx && ctx->IsDone()) {
            WithdrawLocked(&taken);
            done = true;
          }
        } else if (closed_ || (ctx && ctx->IsDone())) {
          done = true;
        } else if (capacity_ == 0) {
          if (!receivers_.empty()) {
            handed = Hand(std::move(v));
            done = result = notify = true;
          } else {
            offers_.push_back(Offer{std::move(v), &taken});
            offered = notify = true;
          }
        } else if (buf_.size() < capacity_) {
          buf_.push_back(std::move(v));
          done = result = notify = true;
        }
        if (notify) PublishLocked();
      }
      if (handed) handed->Notify();
      if (notify) NotifyWaiters();
      if (done) return result;
      p.Wait();
    }
  }

  void WithdrawLocked(bool* taken) {
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if (it->taken == taken) {
        offers_.erase(it);
        PublishLocked();
        return;
      }
    }
  }

  std::optional<T> RecvImpl(Time deadline, Clock* clock, Context* ctx) {
    {
      std::optional<T> out = TryRecv();
      if (out || IsClosed()) return out;
    }
    Parker p(clock, deadline);
    p.Watch(Waiters());
    if (ctx) p.Watch(ctx->Done().Waiters());
    Receiver me;  // a hand-over sender fills it and wakes our parker
    bool registered = false;
    for (;;) {
      p.Reset();
      std::optional<T> out;
      bool sender_freed = false;
      {
        std::lock_guard<SpinMutex> l(mu_);
        if (registered && me.value) {
          out = std::move(me.value);
        } else {
          sender_freed = TakeLocked(out);
          if (!out) {
            bool give_up = closed_ || (ctx && ctx->IsDone()) || p.Expired();
            if (give_up) {
              if (registered) RemoveReceiverLocked(&me);
              return std::nullopt;
            }
            if (capacity_ == 0 && !registered) {
              me.waiter = p.SharedWaiter();
              receivers_.push_back(&me);
              registered = true;
            }
          } else if (registered) {
            RemoveReceiverLocked(&me);
          }
        }
      }
      if (out) {
        if (sender_freed) senders_.NotifyAll();
        return out;
      }
      p.Wait();
    }
  }

  void RemoveReceiverLocked(Receiver* me) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
      if (*it == me) {
        receivers_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  mutable SpinMutex mu_;  // guards everything below
  bool closed_ = false;
  ChanRing<T> buf_;  // allocates on the first buffered send
  std::list<Offer> offers_;
  std::list<Receiver*> receivers_;
  std::atomic<bool> readyCopy_{false};
  std::atomic<bool> closedCopy_{false};
  std::atomic<size_t> sizeCopy_{0};
  WaiterList senders_;  // blocked senders wait here for room, a taken offer or the close
};

}  // namespace base
