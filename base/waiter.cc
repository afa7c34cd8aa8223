#include "base/waiter.h"

#include <algorithm>
#include <utility>

#include "base/futex.h"
#include "base/inline_vector.h"

namespace base {

void Waiter::Park() {
  while (state_.load(std::memory_order_acquire) == kParked) FutexWait(state_, kParked);
}

void Waiter::Wake() { FutexWakeOne(state_); }

void WaiterList::Add(Waiter* w) {
  std::lock_guard<SpinMutex> l(mu_);
  waiters_.push_back(w);
}

void WaiterList::Remove(Waiter* w) {
  std::lock_guard<SpinMutex> l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::NotifyAll() {
  // Marking under the list lock is what lets Remove promise that it is done with a waiter. The
  // futex wake-ups go after the unlock, each holding its waiter alive: a thread woken while the
  // lock is held runs straight into it (its Parker leaves the list) and sleeps on it, which
  // costs both threads another system call and switch per wake-up.
  std::unique_lock<SpinMutex> l(mu_);
  if (waiters_.empty()) return;
  InlineVector<std::shared_ptr<Waiter>, 4> wake;
  for (Waiter* w : waiters_) {
    if (!w->MarkNotified()) continue;
    std::shared_ptr<Waiter> held = w->weak_from_this().lock();
    if (held) {
      wake.push_back(std::move(held));
    } else {
      w->WakeUp();  // not shared-owned: only the lock keeps it
    }
  }
  l.unlock();
  for (auto& w : wake) w->WakeUp();
}

size_t WaiterList::Size() const {
  std::lock_guard<SpinMutex> l(mu_);
  return waiters_.size();
}

Parker::Parker(Clock* clock, Time deadline) : Parker(clock, deadline, std::make_shared<Waiter>()) {}

Parker::Parker(Clock* clock, Time deadline, std::shared_ptr<Waiter> waiter)
    : clock_(clock), deadline_(deadline), waiter_(std::move(waiter)) {
  if (!deadline_.IsZero() && clock_ != nullptr) {
    // The callback owns the waiter too, so a late wake-up after Cancel lost the race is harmless.
    std::weak_ptr<Waiter> w = waiter_;
    timer_id_ = clock_->ScheduleAt(deadline_, [w] {
      if (auto s = w.lock()) s->Notify();
    });
  }
}

Parker::~Parker() {
  for (WaiterList* l : lists_) l->Remove(waiter_.get());
  if (timer_id_ != 0) clock_->Cancel(timer_id_);
}

void Parker::Watch(WaiterList& list) {
  list.Add(waiter_.get());
  lists_.push_back(&list);
}

bool Parker::Expired() const {
  return !deadline_.IsZero() && clock_ != nullptr && !clock_->Now().Before(deadline_);
}

}  // namespace base
