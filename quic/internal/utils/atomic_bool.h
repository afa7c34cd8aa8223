// A flag that any task may read and write without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace quic::utils {

class AtomicBool {
 public:
  AtomicBool() = default;
  explicit AtomicBool(bool b) : v_(b ? 1 : 0) {}
  AtomicBool(const AtomicBool&) = delete;
  AtomicBool& operator=(const AtomicBool&) = delete;

  // Full barrier, like an exchange.
  void Set(bool b) { v_.exchange(b ? 1 : 0); }
  bool Get() const { return v_.load() != 0; }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace quic::utils
