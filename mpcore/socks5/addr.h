// SOCKS5 addresses in their RFC 1928 wire form: a type byte (1 IPv4, 3 domain name, 4 IPv6), the
// address, and the port in network byte order. Held inline (at most 259 bytes) so the per-datagram
// paths do not allocate for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"

namespace corvane::socks5 {

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
// 1 type + 1 length + 255 name bytes + 2 port bytes.
inline constexpr size_t kMaxAddrLen = 259;

class Addr {
 public:
  Addr() = default;
  // The bytes as they stand; callers check the form (SplitAddr does).
  explicit Addr(base::ByteSpan wire);

  bool Empty() const { return len_ == 0; }
  base::ByteSpan Bytes() const { return base::ByteSpan(b_.data(), len_); }
  size_t Len() const { return len_; }
  uint8_t Type() const { return len_ ? b_[0] : 0; }
  // The 4 or 16 address bytes, or the name bytes of a domain address; empty for another type.
  base::ByteSpan IP() const;
  uint16_t Port() const;
  // "1.2.3.4:80", "name:80", "[::1]:80"; ":" for another type.
  std::string String() const;
  // An endpoint for types 1 and 4; none otherwise (names are not resolved here).
  std::optional<base::net::UDPAddr> UDPAddr() const;
  bool operator==(const Addr& o) const {
    return len_ == o.len_ && std::equal(b_.begin(), b_.begin() + len_, o.b_.begin());
  }

 private:
  std::array<uint8_t, kMaxAddrLen> b_{};
  uint16_t len_ = 0;
};

// A source of exactly n bytes (a connection or a buffer).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error ReadFull(uint8_t* p, size_t n) = 0;
};

// Reads one address. `buf` must hold kMaxAddrLen bytes (otherwise "short buffer", nothing
// read); a type other than 1, 3, 4 gives SocksError 8 after the type byte.
base::Result<Addr> ReadAddr(Reader& r, std::span<uint8_t> buf);
// The address at the front of b, or none when b holds no whole address of a known type.
std::optional<Addr> SplitAddr(base::ByteSpan b);
// "host:port" (IPv6 in brackets): IPv4 and IPv4-mapped hosts give type 1, other IPv6 type 4,
// anything else a name (under 256 bytes). None on any failure.
std::optional<Addr> ParseAddr(std::string_view hostport);
// An endpoint: type 1 for IPv4 and IPv4-mapped, type 4 otherwise.
std::optional<Addr> ParseAddrToSocksAddr(const base::net::UDPAddr& a);
// Only a 4-byte IP gives type 1; every other value (mapped, zero: 16 zero bytes) type 4.
Addr AddrFromStdAddrPort(const base::net::IP& ip, uint16_t port);

}  // namespace corvane::socks5
