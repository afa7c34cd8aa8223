/*
 * Opens outgoing TCP connections and moves bytes over them, leaving the waiting to the PollFd that
 * holds the descriptor. Dial owns the raw descriptor while the connect is pending, closes it on
 * each failure, and gives it to the constructor once connected. After that, each operation passes
 * fd_ a small lambda around its system call. The two addresses are looked up once, at
 * construction.
 */
#include "base/net/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net/sock_addr.h"

namespace base::net {

Result<std::unique_ptr<TCPConn>> TCPConn::Dial(const UDPAddr& to, Duration timeout,
                                               Clock& clock) {
  const int family = FamilyFor(to);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  sockaddr_storage ss;
  const socklen_t len = ToSockaddrFor(to, family, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return ErrnoError("connect", err);
    }
    // A zero or negative timeout leaves the deadline zero, so ms stays -1 and poll waits until the
    // kernel settles the connect.
    const Time deadline = timeout.Nanos() > 0 ? clock.Now() + timeout : Time();
    for (;;) {
      int ms = -1;
      if (!deadline.IsZero()) {
        const int64_t left = deadline.Nanos() - clock.Now().Nanos();
        if (left <= 0) {
          ::close(fd);
          return TimeoutError();
        }
        // Rounds up to whole milliseconds: 1 ns left gives 1. Rounding down would give 0 and make
        // the loop spin until the deadline.
        ms = static_cast<int>((left + 999999) / 1000000);
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return ErrnoError("poll", err);
      }
      if (n > 0) break;
    }
    // A failed connect makes the socket ready too, so poll's return proves nothing; SO_ERROR holds
    // the outcome.
    int soErr = 0;
    socklen_t el = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &el);
    if (soErr != 0) {
      ::close(fd);
      return ErrnoError("connect", soErr);
    }
  }
  return std::make_unique<TCPConn>(fd, clock);
}

TCPConn::TCPConn(int fd, Clock& clock)
    : fd_(fd, clock), local_(LocalAddrOf(fd)), remote_(PeerAddrOf(fd)) {}

Result<size_t> TCPConn::Read(uint8_t* p, size_t n) {
  // Without this, a zero-byte recv would return 0 and be taken for the end of the stream below.
  if (n == 0) return size_t{0};
  auto r = fd_.Read("read", [&](int fd) { return ::recv(fd, p, n, 0); });
  if (!r.ok()) return r.error();
  if (*r == 0) return Error::EOF_();
  return static_cast<size_t>(*r);
}

Error TCPConn::Write(ByteSpan b) {
  size_t done = 0;
  while (done < b.size()) {
    auto r = fd_.Write("write", [&](int fd) {
      // The kernel may take only part of the data, so each round sends what is left. MSG_NOSIGNAL
      // turns a closed peer into an EPIPE error instead of a SIGPIPE.
      return ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    });
    if (!r.ok()) return r.error();
    done += static_cast<size_t>(*r);
  }
  return {};
}

Error TCPConn::Close() { return fd_.Close(); }

Error TCPConn::CloseRead() {
  return fd_.Control([](int fd) {
    return ::shutdown(fd, SHUT_RD) == 0 ? Error() : ErrnoError("shutdown", errno);
  });
}

Error TCPConn::CloseWrite() {
  return fd_.Control([](int fd) {
    return ::shutdown(fd, SHUT_WR) == 0 ? Error() : ErrnoError("shutdown", errno);
  });
}

Error TCPConn::SetKeepAlive(bool on, Duration idle) {
  return fd_.Control([&](int fd) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) {
      return ErrnoError("setsockopt", errno);
    }
    if (!on) return Error();
    // The options count whole seconds: 1.5 s becomes 1, and 500 ms becomes 0, which is raised to 1
    // because the kernel refuses 0.
    int secs = static_cast<int>(idle.Nanos() / 1000000000);
    if (secs < 1) secs = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
      return ErrnoError("setsockopt", errno);
    }
    return Error();
  });
}

Error TCPConn::SetNoDelay(bool on) {
  return fd_.Control([&](int fd) {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0
               ? Error()
               : ErrnoError("setsockopt", errno);
  });
}

}  // namespace base::net
