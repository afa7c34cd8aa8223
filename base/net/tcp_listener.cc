/*
 * Binds a listening TCP socket and turns each accepted descriptor into a TCPConn that shares the
 * listener's clock.
 */
#include "base/net/tcp_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net/sock_addr.h"

namespace base::net {

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const UDPAddr& at, Clock& clock) {
  auto bound = BoundSocket(at, SOCK_STREAM, true);
  if (!bound.ok()) return bound.error();
  const int fd = *bound;
  if (::listen(fd, SOMAXCONN) != 0) {
    // Keeps the reason for the failure before close can change errno.
    const int err = errno;
    ::close(fd);
    return ErrnoError("listen", err);
  }
  return std::make_unique<TCPListener>(fd, clock);
}

TCPListener::TCPListener(int fd, Clock& clock) : fd_(fd, clock), addr_(LocalAddrOf(fd)) {}

Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  auto r = fd_.Read("accept", [](int fd) {
    // TCPConn needs a non-blocking socket, and on Linux an accepted one does not inherit that flag
    // from the listener.
    return static_cast<ssize_t>(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  });
  if (!r.ok()) return r.error();
  return std::make_unique<TCPConn>(static_cast<int>(*r), fd_.clock());
}

}  // namespace base::net
