// IP and UDP addresses with one parser and one printer, both in Go's net forms, so that every log
// line, frame dump and token record prints an address the same way: IPv4 (and IPv4-mapped IPv6)
// dotted, other IPv6 in RFC 5952 form with "::" for the longest run of two or more zero groups
// and no embedded dotted quad ("::102:304", never "::1.2.3.4").
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base::net {

// An IP address of 4 or 16 bytes, or none (the zero value). Like Go's net.IP, the byte length is
// kept: ParseIP gives IPv4 in the 16-byte mapped form, FromBytes keeps what it is given.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes; any other length gives the zero value.
  static IP FromBytes(ByteSpan b);
  // A dotted IPv4 address or an IPv6 address (mixed forms allowed, no zone); none otherwise.
  static std::optional<IP> Parse(std::string_view text);

  size_t Len() const { return len_; }
  bool IsZero() const { return len_ == 0; }
  ByteSpan Bytes() const { return ByteSpan(b_.data(), len_); }
  base::Bytes ToBytes() const { return base::Bytes(b_.begin(), b_.begin() + len_); }

  // The 4-byte form of an IPv4 address in either form.
  std::optional<std::array<uint8_t, 4>> To4() const;
  bool Is4() const { return To4().has_value(); }
  // The 16-byte form (IPv4 mapped); the zero value stays zero.
  IP To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsPrivate() const;
  // Go's rule: not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  // Go's net.IP.String: "<nil>" for none.
  std::string String() const;

  // Equal as addresses: an IPv4 address equals its mapped form.
  bool Equal(const IP& o) const;
  // Byte-for-byte, length included (for maps).
  bool operator==(const IP& o) const = default;
  auto operator<=>(const IP& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// "host:port" with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Go's net.SplitHostPort, with its error texts ("address X: missing port in address", ...).
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  std::string zone;

  // Go's net.UDPAddr.String: "1.2.3.4:443", "[::1]:443", ":443" without an IP.
  std::string String() const;
  // The same address as String() tells it (an IPv4 address equals its mapped form), without
  // building the texts: this runs per received packet.
  bool Equal(const UDPAddr& o) const { return port == o.port && zone == o.zone && ip.Equal(o.ip); }
  bool operator==(const UDPAddr& o) const = default;

  // A numeric "ip:port" ("[v6]:port", "[v6%zone]:port", ":port" for no IP); names are not
  // resolved here.
  static Result<UDPAddr> Parse(std::string_view hostport);

  // IPv4 addresses become sockaddr_in, others sockaddr_in6; the length written is returned.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  static std::optional<UDPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
};

}  // namespace base::net
