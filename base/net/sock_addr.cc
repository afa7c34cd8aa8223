/*
 * Creates bound sockets and converts between UDPAddr and the kernel's address structures.
 * BoundSocket picks the family from the address first, then uses that same family for both the
 * socket and the sockaddr, since bind needs the two to agree. The two lookup functions return an
 * empty UDPAddr when the kernel call fails.
 */
#include "base/net/sock_addr.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "base/net/poll_fd.h"

namespace base::net {

int FamilyFor(const UDPAddr& a) { return (!a.ip.IsZero() && a.ip.Is4()) ? AF_INET : AF_INET6; }

socklen_t ToSockaddrFor(const UDPAddr& a, int family, sockaddr_storage& out) {
  if (family == AF_INET || (!a.ip.IsZero() && !a.ip.Is4())) return a.ToSockaddr(out);
  std::memset(&out, 0, sizeof out);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  // With no IP the zeroed bytes stay, and they are the unspecified address ::.
  if (!a.ip.IsZero()) std::memcpy(&sin6->sin6_addr, a.ip.To16().Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

Result<int> BoundSocket(const UDPAddr& at, int type, bool reuseAddr) {
  const int family = FamilyFor(at);
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  int one = 1, zero = 0;
  if (reuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The system default may limit an IPv6 socket to IPv6, so the option is cleared, and this must
  // come before bind.
  if (family == AF_INET6 && at.ip.IsZero()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_storage ss;
  const socklen_t len = ToSockaddrFor(at, family, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return ErrnoError("bind", err);
  }
  return fd;
}

UDPAddr LocalAddrOf(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(UDPAddr{});
}

UDPAddr PeerAddrOf(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(UDPAddr{});
}

}  // namespace base::net
