// An IP network (prefix) in the style of Go's net.ParseCIDR, with one difference callers rely
// on: the family is fixed by the text. A dotted text is an IPv4 network, any text with ':' an
// IPv6 one (also "::ffff:a.b.c.d/n"), and Contains never crosses families: an IPv4 address in
// its mapped 16-byte form meets IPv4 networks, never IPv6 ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/ip.h"

namespace base::net {

class IPNet {
 public:
  IPNet() = default;

  // "addr/bits"; the host bits are cleared. Error text: "invalid CIDR address: <text>".
  static Result<IPNet> ParseCIDR(std::string_view text);
  // A single address as a network of full length: 4 bytes give IPv4, 16 bytes IPv6.
  static IPNet Host(const IP& ip);

  bool Is4() const { return net_.Len() == 4; }
  // The network address: 4 bytes for IPv4, 16 for IPv6.
  const IP& Network() const { return net_; }
  int Bits() const { return bits_; }

  bool Contains(const IP& ip) const;

  // "10.0.0.0/8", "2001:db8::/32".
  std::string String() const;
  bool operator==(const IPNet& o) const = default;

 private:
  IP net_;
  int bits_ = 0;
};

}  // namespace base::net
