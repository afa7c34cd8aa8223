// A non-blocking socket descriptor that blocking calls wait on through poll(), together with
// the waiting thread's own eventfd, so that Close or a deadline set by another task wakes a
// waiting reader or writer at once. The eventfd belongs to the thread, not to the descriptor:
// a connection costs no wake-up descriptors of its own, and a thread that serves one
// connection after another makes its eventfd once. The descriptor is released only when Close
// has been called and no call is inside it any more, so its number is never reused while a
// reader may still use it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace base::net {

// An error from errno, with the operation named: "read: connection reset by peer".
Error ErrnoError(const char* op, int err);
Error ClosedError();
Error TimeoutError();

class PollFd {
 public:
  // Takes ownership of fd, which must be non-blocking.
  PollFd(int fd, Clock& clock);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // Runs op(fd) (a system call returning -1 with errno) until it gives a result or an error
  // other than EAGAIN, waiting for the descriptor to be readable (writable) in between.
  template <class Op>
  Result<ssize_t> Read(const char* what, Op op) {
    return Do(what, op, false);
  }
  template <class Op>
  Result<ssize_t> Write(const char* what, Op op) {
    return Do(what, op, true);
  }
  // Runs op(fd) once while the descriptor is held open; ClosedError after Close.
  template <class Op>
  Error Control(Op op) {
    if (!Enter()) return ClosedError();
    Error e = op(fd_);
    Leave();
    return e;
  }

  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);
  bool HasReadDeadline() const {
    return readDeadline_.load(std::memory_order_acquire) != Time().Nanos();
  }
  // Idempotent; later calls give ClosedError.
  Error Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Switches the descriptor to blocking, so a read op without MSG_DONTWAIT waits inside its
  // own system call instead of in poll: one call per wake-up instead of two. Every other op
  // must then pass MSG_DONTWAIT. Close wakes such a read by shutting the receive side down; a
  // deadline or kick cannot reach it until a datagram comes.
  Error BlockInReads();
  Clock& clock() const { return clock_; }

 private:
  template <class Op>
  Result<ssize_t> Do(const char* what, Op op, bool write) {
    if (!Enter()) return ClosedError();
    struct Guard {
      PollFd* p;
      ~Guard() { p->Leave(); }
    } guard{this};
    if (Expired(write)) return TimeoutError();
    for (;;) {
      const ssize_t n = op(fd_);
      if (n >= 0) return n;
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return ErrnoError(what, err);
      if (Error e = Wait(write)) return e;
    }
  }
  // Waits for readiness; ClosedError or TimeoutError when that comes first.
  Error Wait(bool write);
  bool Expired(bool write) const;
  bool Enter();
  void Leave();
  // A thread blocked in Wait, listed under mu_ while it waits.
  struct Waiter {
    int wake;
    Waiter* next;
  };
  static void KickLocked(const Waiter* list);
  void ReleaseLocked();

  Clock& clock_;
  int fd_;
  Waiter* readWaiters_ = nullptr;
  Waiter* writeWaiters_ = nullptr;
  std::atomic<int64_t> readDeadline_{Time().Nanos()};
  std::atomic<int64_t> writeDeadline_{Time().Nanos()};
  std::atomic<bool> closed_{false};
  std::atomic<bool> blockingReads_{false};
  std::mutex mu_;
  int active_ = 0;
  bool released_ = false;
};

}  // namespace base::net
