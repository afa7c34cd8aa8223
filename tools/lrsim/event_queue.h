// The simulator's event engine: callbacks ordered by virtual time, ties in the order they
// were scheduled, so a run is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/time.h"

namespace lrsim {

class EventQueue {
 public:
  using Fn = std::function<void()>;

  void At(base::Time t, Fn fn) {
    events_.emplace(std::make_pair(t.Nanos(), seq_++), std::move(fn));
  }
  bool Empty() const { return events_.empty(); }
  base::Time NextTime() const { return base::Time::FromNanos(events_.begin()->first.first); }
  // Removes and returns the earliest event.
  Fn Pop() {
    auto it = events_.begin();
    Fn fn = std::move(it->second);
    events_.erase(it);
    return fn;
  }
  size_t Size() const { return events_.size(); }

 private:
  std::map<std::pair<int64_t, uint64_t>, Fn> events_;
  uint64_t seq_ = 0;
};

}  // namespace lrsim
