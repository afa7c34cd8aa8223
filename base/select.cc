/*
 * Waits on several sources by registering one shared waiter with each source that is switched on
 * and scanning them again after a wake-up. Add and Enable keep the registration in step with the
 * `on` flag, and the destructor removes what is left. Poll and WaitUntil share Scan and its moving
 * start.
 */
#include "base/select.h"

namespace base {

Select::Select(Clock& clock) : clock_(clock), waiter_(std::make_shared<Waiter>()) {}

Select::~Select() {
  for (Case& c : cases_) {
    if (c.on) c.source->Waiters().Remove(waiter_.get());
  }
}

int Select::Add(Waitable& source) {
  source.Waiters().Add(waiter_.get());
  cases_.push_back(Case{&source, true});
  return static_cast<int>(cases_.size() - 1);
}

void Select::Enable(int index, bool on) {
  if (index < 0 || static_cast<size_t>(index) >= cases_.size()) return;
  Case& c = cases_[index];
  if (c.on == on) return;
  c.on = on;
  if (on) {
    c.source->Waiters().Add(waiter_.get());
  } else {
    c.source->Waiters().Remove(waiter_.get());
  }
}

bool Select::Enabled(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= cases_.size()) return false;
  return cases_[index].on;
}

int Select::Scan() {
  size_t n = cases_.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start_ + k) % n;
    if (cases_[i].on && cases_[i].source->Ready()) {
      // With three sources, returning index 2 makes the next scan start at 0.
      start_ = (i + 1) % n;
      return static_cast<int>(i);
    }
  }
  return kTimeout;
}

int Select::Poll() {
  if (cases_.empty()) return kTimeout;
  return Scan();
}

int Select::WaitUntil(Time deadline) {
  bool any_on = false;
  for (const Case& c : cases_) any_on = any_on || c.on;
  if (!any_on && deadline.IsZero()) return kNone;
  // The subscription is permanent, so only the deadline needs arranging per call.
  Parker p(&clock_, deadline, waiter_);
  for (;;) {
    p.Reset();
    if (!cases_.empty()) {
      int i = Scan();
      if (i >= 0) return i;
    }
    // Tested after the scan, so a ready source wins even when the deadline has already passed.
    if (p.Expired()) return kTimeout;
    p.Wait();
  }
}

}  // namespace base
