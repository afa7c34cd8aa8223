// A count that several holders charge against one limit, so that their sum stays bounded
// however many of them there are. Safe from any task.
#pragma once

#include <atomic>
#include <cstddef>

namespace quic {

class SharedBudget {
 public:
  explicit SharedBudget(size_t limit) : limit_(limit) {}

  // Charges n unless that would pass the limit (then nothing is charged).
  bool TryCharge(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace quic
