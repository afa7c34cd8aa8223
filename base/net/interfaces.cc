/*
 * Asks getifaddrs for the host's interfaces and folds its flat list, where a name can come up once
 * per address, into one Interface per name. Flags and addresses gather on that entry, and the
 * result is sorted by index at the end.
 */
#include "base/net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace base::net {
namespace {

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b;
  size_t n;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

std::string InterfaceAddr::String() const { return ip.String() + "/" + std::to_string(prefixLen); }

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Error::New(Sprintf("route ip+net: getifaddrs: %s", std::strerror(errno)));
  }
  std::vector<Interface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Interface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      Interface iface;
      iface.name = it->ifa_name;
      iface.index = static_cast<int>(::if_nametoindex(it->ifa_name));
      out.push_back(iface);
      // push_back may move the vector's storage, so the iterator is taken again.
      found = out.end() - 1;
    }
    found->up = found->up || (it->ifa_flags & IFF_UP) != 0;
    found->loopback = found->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    // The interface is already recorded by now, so one without an IP address is still listed, with
    // empty addrs.
    if (it->ifa_addr == nullptr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto addr = UDPAddr::FromSockaddr(it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in)
                                                                       : sizeof(sockaddr_in6));
    if (!addr) continue;
    found->addrs.push_back(InterfaceAddr{addr->ip, PrefixLen(it->ifa_netmask)});
  }
  ::freeifaddrs(list);
  // Equal indexes keep the order in which the kernel listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

}  // namespace base::net
