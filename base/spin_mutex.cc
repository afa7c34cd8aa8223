#include "base/spin_mutex.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace base {

namespace {

// About 4 µs at ~20 ns a pause: longer than the holds these locks see, far shorter than a
// sleep and a wake-up on a loaded machine.
constexpr int kSpins = 200;

}  // namespace

void SpinMutex::LockSlow() {
  for (int i = 0; i < kSpins; ++i) {
    CpuRelax();
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (s == kFree && state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
      return;
    }
  }
  // From here the word says a sleeper may be there, so the holder's unlock wakes one. A thread
  // that gets the lock this way keeps the mark, since others may still sleep.
  while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
#ifdef __linux__
    // Returns at once when the word is no longer kSleepers; EINTR is a spurious wake-up.
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
#else
    state_.wait(kSleepers, std::memory_order_relaxed);
#endif
  }
}

void SpinMutex::WakeOne() {
#ifdef __linux__
  syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  state_.notify_one();
#endif
}

}  // namespace base
