// A mutex for locks that two threads take for short holds at a high rate (a stream between
// the loop and its reader, the pools, a channel). A contended lock first spins for a few
// microseconds, since the holder is most likely about to let go, and only then sleeps on a
// futex; an unlock wakes a sleeper only when one may be there. On a machine where a system
// call costs microseconds, each contended take of std::mutex costs two.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    uint32_t free = kFree;
    if (state_.compare_exchange_weak(free, kLocked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kSleepers = 2;  // locked, and a thread may sleep on the word
  void LockSlow();
  void WakeOne();

  std::atomic<uint32_t> state_{kFree};
};

// One step of a spin wait: tells the core this thread is waiting.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace base
