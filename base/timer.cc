/*
 * Arms at most one live callback at a time through state that the callback holds weakly. Stop and
 * Arm bump the generation under the lock, and Fire compares it, so a callback that Cancel came too
 * late for sends nothing. Reset joins them in order: stop, drain, arm, then store the flags.
 */
#include "base/timer.h"

namespace base {

Timer::Timer(Clock& clock) : state_(std::make_shared<State>(clock)) {
  // The longest duration never elapses, so no callback is queued for it; the timer just counts
  // as armed, which is what the first Reset's stop observes.
  std::lock_guard<std::mutex> l(state_->mu);
  state_->armed = true;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  uint64_t id;
  bool was_armed;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    was_armed = state_->armed;
    state_->armed = false;
    ++state_->gen;
    id = state_->id;
    state_->id = 0;
  }
  if (id != 0) state_->clock.Cancel(id);
  return was_armed;
}

void Timer::Arm(Time when) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.mu);
  uint64_t gen = ++s.gen;
  s.armed = true;
  Time now = s.clock.Now();
  // A deadline equal to now counts as reached. Sending here puts the tick in the channel before
  // Reset returns.
  if (!now.Before(when)) {
    s.armed = false;
    s.ch.TrySend(now);
    return;
  }
  std::weak_ptr<State> w = state_;
  s.id = s.clock.ScheduleAt(when, [w, gen] {
    if (auto st = w.lock()) Fire(st, gen);
  });
}

void Timer::Fire(const std::shared_ptr<State>& s, uint64_t gen) {
  std::lock_guard<std::mutex> l(s->mu);
  if (!s->armed || s->gen != gen) return;
  // A later Stop now returns false, which tells Reset that a tick may be waiting.
  s->armed = false;
  s->id = 0;
  s->ch.TrySend(s->clock.Now());
}

void Timer::Reset(Time deadline) {
  bool read = HasRead();
  if (deadline == Deadline() && !read) return;
  if (!Stop() && !read) {
    drain_.fetch_add(1, std::memory_order_relaxed);
    (void)state_->ch.TryRecv();
  }
  if (!deadline.IsZero()) Arm(deadline);
  read_.store(false, std::memory_order_relaxed);
  deadline_.store(deadline.Nanos(), std::memory_order_relaxed);
}

}  // namespace base
