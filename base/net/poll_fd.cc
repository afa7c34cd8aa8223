#include "base/net/poll_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace base::net {

Error ErrnoError(const char* op, int err) {
  char buf[128];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error::New(std::string(op) + ": " + text);
}

Error ClosedError() { return Error::New(kErrClosedText); }

Error TimeoutError() { return Error::Make(ErrorKind::kTimeout, "i/o timeout"); }

namespace {

// The calling thread's wake-up eventfd, made at its first wait and closed when it ends; -1
// (with errno set) when it cannot be made.
int ThreadWakeFd() {
  struct Wake {
    int fd = -1;
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Wake w;
  if (w.fd < 0) w.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return w.fd;
}

}  // namespace

PollFd::PollFd(int fd, Clock& clock) : clock_(clock), fd_(fd) {}

PollFd::~PollFd() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_.store(true, std::memory_order_release);
  ReleaseLocked();
}

bool PollFd::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  ++active_;
  return true;
}

void PollFd::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0 && closed_.load(std::memory_order_relaxed)) ReleaseLocked();
}

void PollFd::ReleaseLocked() {
  if (released_) return;
  released_ = true;
  if (fd_ >= 0) ::close(fd_);
}

void PollFd::KickLocked(const Waiter* list) {
  const uint64_t one = 1;
  for (const Waiter* w = list; w != nullptr; w = w->next) {
    [[maybe_unused]] ssize_t n = ::write(w->wake, &one, sizeof one);
  }
}

Error PollFd::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return ClosedError();
  closed_.store(true, std::memory_order_release);
  if (active_ == 0) {
    ReleaseLocked();
  } else {
    KickLocked(readWaiters_);
    KickLocked(writeWaiters_);
    // Wakes a read blocked in the kernel; on an unconnected datagram socket the call reports
    // ENOTCONN but still marks the socket shut and wakes its sleepers.
    if (blockingReads_.load(std::memory_order_relaxed)) (void)::shutdown(fd_, SHUT_RD);
  }
  return {};
}

Error PollFd::BlockInReads() {
  return Control([this](int fd) -> Error {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return ErrnoError("fcntl", errno);
    }
    blockingReads_.store(true, std::memory_order_relaxed);
    return Error();
  });
}

void PollFd::SetReadDeadline(Time t) {
  readDeadline_.store(t.Nanos(), std::memory_order_release);
  std::lock_guard<std::mutex> lock(mu_);
  KickLocked(readWaiters_);
}

void PollFd::SetWriteDeadline(Time t) {
  writeDeadline_.store(t.Nanos(), std::memory_order_release);
  std::lock_guard<std::mutex> lock(mu_);
  KickLocked(writeWaiters_);
}

bool PollFd::Expired(bool write) const {
  const int64_t dl = (write ? writeDeadline_ : readDeadline_).load(std::memory_order_acquire);
  return dl != Time().Nanos() && clock_.Now().Nanos() >= dl;
}

Error PollFd::Wait(bool write) {
  const int wake = ThreadWakeFd();
  if (wake < 0) return ErrnoError("eventfd", errno);
  // Listed before closed_ and the deadline are looked at: a Close or a new deadline either
  // comes later and kicks this waiter, or came first and is seen below.
  Waiter self{wake, nullptr};
  Waiter*& list = write ? writeWaiters_ : readWaiters_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    self.next = list;
    list = &self;
  }
  struct Unlist {
    PollFd* p;
    Waiter*& list;
    Waiter* self;
    ~Unlist() {
      std::lock_guard<std::mutex> lock(p->mu_);
      for (Waiter** w = &list; *w != nullptr; w = &(*w)->next) {
        if (*w == self) {
          *w = self->next;
          break;
        }
      }
    }
  } unlist{this, list, &self};
  const std::atomic<int64_t>& deadline = write ? writeDeadline_ : readDeadline_;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    const int64_t dl = deadline.load(std::memory_order_acquire);
    int timeoutMs = -1;
    if (dl != Time().Nanos()) {
      const int64_t left = dl - clock_.Now().Nanos();
      if (left <= 0) return TimeoutError();
      const int64_t ms = (left + 999999) / 1000000;
      timeoutMs = ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
    }
    pollfd p[2] = {{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
      continue;  // closed, a new deadline, or a kick left over from an earlier wait: look again
    }
    if (p[0].revents) return {};  // ready, or an error the next call reports
  }
}

}  // namespace base::net
namespace base::net {
bool IsTimeout(const Error& e) { return e && e.Kind() == ErrorKind::kTimeout; }
}  // namespace base::net
