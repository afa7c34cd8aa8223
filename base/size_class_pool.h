// A cache of byte buffers in power-of-two size classes, for paths that take one buffer per
// datagram and must not allocate in the steady state. The pool is a cache, not an owner: each
// class keeps at most a bounded number of idle buffers and drops the rest, so a burst cannot pin
// memory for good. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"

namespace base {

class SizeClassPool {
 public:
  // Classes of smallest, 2*smallest, ... (`classes` of them); at most maxIdle buffers kept
  // per class.
  SizeClassPool(size_t smallest, int classes, size_t maxIdle);

  // A buffer from the first class of at least n bytes, at its full length (the class size or
  // more, never cut to n). Above the largest class: a fresh buffer of exactly n bytes.
  Bytes Alloc(size_t n);
  // Files the buffer, at its full capacity, in the largest class not above that capacity;
  // buffers below the smallest class are dropped.
  void Free(Bytes&& b);

  int Classes() const { return static_cast<int>(classes_.size()); }
  size_t ClassSize(int i) const { return smallest_ << i; }
  size_t Idle(int i) const;
  size_t MaxIdle() const { return maxIdle_; }

 private:
  struct Class {
    mutable std::mutex mu;
    std::vector<Bytes> idle;
  };
  size_t smallest_;
  size_t maxIdle_;
  std::vector<std::unique_ptr<Class>> classes_;
};

}  // namespace base
