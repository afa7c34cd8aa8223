/*
 * Sends the clock's time at period boundaries through a chain of callbacks, where a current one
 * schedules its successor. They hold the shared state weakly, so a pending callback does not keep
 * it alive. Stop bumps the generation under the lock, and a callback carrying an older one returns
 * without sending.
 */
#include "base/ticker.h"

namespace base {

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock)) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    ++state_->gen;
    id = state_->id;
    state_->id = 0;
  }
  if (id != 0) state_->clock.Cancel(id);
}

void Ticker::Reset(Duration period) {
  Stop();
  std::lock_guard<std::mutex> l(state_->mu);
  state_->period = period;
  if (period <= Duration()) return;
  state_->origin = state_->clock.Now();
  ScheduleLocked(state_, state_->origin + period);
}

Duration Ticker::Period() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->period;
}

void Ticker::ScheduleLocked(const std::shared_ptr<State>& s, Time when) {
  std::weak_ptr<State> w = s;
  uint64_t gen = s->gen;
  s->id = s->clock.ScheduleAt(when, [w, gen] {
    if (auto st = w.lock()) Tick(st, gen);
  });
}

void Ticker::Tick(const std::shared_ptr<State>& s, uint64_t gen) {
  std::lock_guard<std::mutex> l(s->mu);
  if (s->gen != gen) return;
  Time now = s->clock.Now();
  s->ch.TrySend(now);  // a full slot drops the tick
  // At 25 ms past the origin with a 10 ms period this gives 25 / 10 + 1 = 3, so the next tick is
  // due at 30 ms.
  int64_t periods = (now - s->origin) / s->period + 1;
  ScheduleLocked(s, s->origin + s->period * periods);
}

}  // namespace base
