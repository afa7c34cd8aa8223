// Socket address helpers shared by the TCP and UDP sockets (not a public address type: that is
// UDPAddr in ip.h).
#pragma once

#include <sys/socket.h>

#include "base/net/ip.h"

namespace base::net {

// The sockaddr for `a` as a socket of `family` takes it: IPv4 targets of an AF_INET6 socket
// become IPv4-mapped addresses.
socklen_t ToSockaddrFor(const UDPAddr& a, int family, sockaddr_storage& out);
// The family a socket bound to `a` uses: AF_INET for an IPv4 address, AF_INET6 otherwise (no IP
// means the dual-stack unspecified address).
int FamilyFor(const UDPAddr& a);
// A non-blocking socket of `type` bound to `at` (dual-stack when `at` has no IP); SO_REUSEADDR
// when asked.
Result<int> BoundSocket(const UDPAddr& at, int type, bool reuseAddr);
UDPAddr LocalAddrOf(int fd);
UDPAddr PeerAddrOf(int fd);

}  // namespace base::net
