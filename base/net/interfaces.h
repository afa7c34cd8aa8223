// The host's network interfaces as the kernel lists them: name, index, up and loopback flags and
// every IPv4/IPv6 address with its prefix, read fresh on each call.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/ip.h"

namespace base::net {

struct InterfaceAddr {
  IP ip;
  int prefixLen = 0;
  // "192.168.1.5/24", as Go prints an address with its prefix.
  std::string String() const;
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;  // in the kernel's order
};

// Every interface, by index; an error when the kernel cannot be asked.
Result<std::vector<Interface>> Interfaces();

}  // namespace base::net
