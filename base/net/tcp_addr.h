// A TCP endpoint, printed as Go's net.TCPAddr is ("1.2.3.4:80", "[::1]:80").
#pragma once

#include <cstdint>
#include <string>

#include "base/net/ip.h"

namespace base::net {

struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  std::string zone;

  std::string String() const { return UDPAddr{ip, port, zone}.String(); }
  bool operator==(const TCPAddr& o) const = default;
};

}  // namespace base::net
