/*
 * Builds a tree of cancellable contexts, linked upward by shared pointers and downward by weak
 * ones. Cancel records the error under the lock, then closes the latch, drops the timer and
 * recurses into the children with no lock held. Deadlines are clock callbacks that reach a context
 * through a weak pointer and call that same Cancel.
 */
#include "base/context.h"

#include <utility>
#include <vector>

namespace base {

const Error& ContextCanceled() { return BASE_SHARED_ERROR(Error::New("context canceled")); }

const Error& ContextDeadlineExceeded() {
  return BASE_SHARED_ERROR(Error::Make(ErrorKind::kTimeout, "context deadline exceeded"));
}

ContextPtr Context::Background() {
  static ContextPtr* bg = [] {
    auto c = std::make_shared<Context>(Private{});
    c->cancellable_ = false;
    return new ContextPtr(std::move(c));
  }();
  return *bg;
}

ContextPtr Context::MakeChild(const ContextPtr& parent, Time deadline) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = parent;
  c->deadline_ = deadline;
  if (parent) {
    if (!parent->Deadline().IsZero() && (deadline.IsZero() || parent->Deadline() < deadline)) {
      c->deadline_ = parent->Deadline();
    }
    // A root that never ends cannot cancel its children, so it does not list them: thousands
    // of streams hang off it, and each entry would cost memory and a turn on one shared lock.
    if (!parent->cancellable_) return c;
    Error parent_err;
    {
      // The error check and the insertion share one lock, so a parent ending at the same moment
      // either hands over its error here or finds the child in its list.
      std::lock_guard<std::mutex> l(parent->mu_);
      parent_err = parent->err_;
      if (!parent_err) parent->children_.emplace(c.get(), c);
    }
    // Runs after the unlock, since the child's Cancel calls RemoveChild, which takes parent->mu_
    // again.
    if (parent_err) c->Cancel(parent_err);
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return MakeChild(parent, Time()); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Time deadline, Clock& clock) {
  ContextPtr c = MakeChild(parent, deadline);
  if (c->IsDone()) return c;
  if (!clock.Now().Before(deadline)) {
    c->Cancel(ContextDeadlineExceeded());
    return c;
  }
  std::weak_ptr<Context> w = c;
  {
    // Held across ScheduleAt so that a callback firing at once on another thread waits in Cancel
    // until timer_id_ is stored.
    std::lock_guard<std::mutex> l(c->mu_);
    c->clock_ = &clock;
    c->timer_id_ = clock.ScheduleAt(deadline, [w] {
      if (auto s = w.lock()) s->Cancel(ContextDeadlineExceeded());
    });
  }
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Context::~Context() {
  // A nonzero id means Cancel has not dropped the timer, so the clock must still exist here.
  if (timer_id_ != 0) clock_->Cancel(timer_id_);
  if (parent_ && parent_->cancellable_) parent_->RemoveChild(this);
}

bool Context::Cancel(Error err) {
  if (!cancellable_) return false;
  if (!err) err = ContextCanceled();
  std::vector<std::weak_ptr<Context>> children;
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return false;
    err_ = err;
    children.reserve(children_.size());
    // Copied out because each child's Cancel comes back to RemoveChild on this context and would
    // deadlock if mu_ were still held.
    for (auto& [_, w] : children_) children.push_back(w);
    children_.clear();
    timer = timer_id_;
    timer_id_ = 0;
  }
  // err_ is already set, so whoever sees the latch closed also finds an error in Err().
  done_.Close();
  if (timer != 0) clock_->Cancel(timer);
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel(err);
  }
  if (parent_ && parent_->cancellable_) parent_->RemoveChild(this);
  return true;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

void Context::RemoveChild(Context* child) {
  std::lock_guard<std::mutex> l(mu_);
  children_.erase(child);
}

}  // namespace base
