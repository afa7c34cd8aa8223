// An immutable set of IPv4 and IPv6 networks and single addresses, held as sorted, merged
// address ranges per family so a lookup is one binary search. Families are kept apart by the
// byte length of the address asked for: 4 bytes are looked up among IPv4 entries, 16 bytes
// among IPv6 entries exactly as they stand (a mapped IPv4 address is an IPv6 address here).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/net/ip.h"
#include "base/net/ip_net.h"

namespace base::net {

class IPSet {
 public:
  class Builder {
   public:
    void Add(const IPNet& n);
    IPSet Build() &&;

   private:
    std::vector<std::pair<uint32_t, uint32_t>> v4_;
    std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
  };

  // Any length other than 4 or 16 is in no set.
  bool Contains(ByteSpan ip) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
};

}  // namespace base::net
