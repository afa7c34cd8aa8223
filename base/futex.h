// Sleeping on a 32-bit word and waking its sleepers, for the runtime kit's own waits. The word
// is slept on directly rather than through std::atomic::wait, whose library form spins and
// yields first and keeps a process-wide table of sleepers.
#pragma once

#include <atomic>
#include <cstdint>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace base {

// Sleeps while the word holds `expected`; returns at once when it no longer does. A return
// can be spurious (a signal, a stale wake): callers check the word again.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
#ifdef __linux__
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_relaxed);
#endif
}

inline void FutexWakeOne(std::atomic<uint32_t>& word) {
#ifdef __linux__
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_one();
#endif
}

}  // namespace base
