// Whether an address lies in a set of IPv4 and IPv6 networks and single addresses, built once
// and read without locking.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip_set.h"

namespace corvane::ipcidr {

class Matcher {
 public:
  Matcher() = default;
  // Each text is a network ("addr/len", host bits ignored) or a single address; the first
  // text that is neither fails the build with the network parser's error.
  static base::Result<Matcher> NewMatcher(const std::vector<std::string>& texts);

  // 4 bytes are IPv4; 16 bytes are IPv6 as they stand (a mapped IPv4 address does not meet
  // IPv4 networks); any other length matches nothing.
  bool Match(base::ByteSpan ip) const { return set_.Contains(ip); }

 private:
  base::net::IPSet set_;
};

}  // namespace corvane::ipcidr
