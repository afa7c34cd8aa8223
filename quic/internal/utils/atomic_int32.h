// A number that any task may read and write without a lock (a path's health score).
#pragma once

#include <atomic>
#include <cstdint>

namespace quic::utils {

class AtomicInt32 {
 public:
  AtomicInt32() = default;
  explicit AtomicInt32(int32_t v) : v_(v) {}
  AtomicInt32(const AtomicInt32&) = delete;
  AtomicInt32& operator=(const AtomicInt32&) = delete;

  // Full barrier, like an exchange.
  void Set(int32_t v) { v_.exchange(v); }
  int32_t Get() const { return v_.load(); }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace quic::utils
