// Cancellation shared down a tree of tasks. A context is cancelled once, with an error; its
// Done() latch closes then, and every child is cancelled with the same error. A child may also
// carry a deadline, after which it cancels itself with ContextDeadlineExceeded().
//
// Contexts are shared: create them with the functions below and pass the pointer around. Any
// thread may call any method. A child keeps its parent alive; a parent does not keep its
// children alive.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/time.h"

namespace base {

// The errors a context ends with unless Cancel names another. Compare with Error::Same.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded", kind kTimeout

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root that is never cancelled (Cancel on it does nothing).
  static ContextPtr Background();
  // A child of `parent` (a new root when null) that ends when cancelled or when the parent ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // Also ends by itself at `deadline` on `clock` (an earlier parent deadline wins in effect).
  static ContextPtr WithDeadline(const ContextPtr& parent, Time deadline, Clock& clock);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout, Clock& clock);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context and its children with `err` (ContextCanceled() when empty). Only the first
  // call has an effect; true for that call.
  bool Cancel(Error err = Error());
  // Closed when the context has ended.
  Latch& Done() { return done_; }
  bool IsDone() const { return done_.IsClosed(); }
  // Why it ended; empty while it runs.
  Error Err() const;
  // The deadline set on this context or inherited from an ancestor; zero when none.
  Time Deadline() const { return deadline_; }

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  static ContextPtr MakeChild(const ContextPtr& parent, Time deadline);
  void RemoveChild(Context* child);

  bool cancellable_ = true;
  ContextPtr parent_;
  Time deadline_;
  Clock* clock_ = nullptr;
  uint64_t timer_id_ = 0;
  Latch done_;
  mutable std::mutex mu_;  // guards err_, children_
  Error err_;
  std::unordered_map<Context*, std::weak_ptr<Context>> children_;
};

}  // namespace base
