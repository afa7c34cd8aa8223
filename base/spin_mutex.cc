#include "base/spin_mutex.h"

#include "base/futex.h"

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
    FutexWait(state_, kSleepers);
  }
}

void SpinMutex::WakeOne() { FutexWakeOne(state_); }

}  // namespace base
