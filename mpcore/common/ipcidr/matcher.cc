#include "mpcore/common/ipcidr/matcher.h"

namespace corvane::ipcidr {

base::Result<Matcher> Matcher::NewMatcher(const std::vector<std::string>& texts) {
  base::net::IPSet::Builder b;
  for (const auto& t : texts) {
    auto n = base::net::IPNet::ParseCIDR(t);
    if (n.ok()) {
      b.Add(*n);
      continue;
    }
    auto ip = base::net::IP::Parse(t);
    if (!ip) return n.error();
    // The text decides the family: a dotted address is IPv4 even in its 16-byte form.
    bool v6 = t.find(':') != std::string::npos;
    b.Add(base::net::IPNet::Host(v6 ? *ip : base::net::IP::FromBytes(*ip->To4())));
  }
  Matcher m;
  m.set_ = std::move(b).Build();
  return m;
}

}  // namespace corvane::ipcidr
