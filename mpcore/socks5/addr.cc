/*
 * Converts SOCKS5 addresses between wire bytes, text and endpoints. The two decoders, ReadAddr for
 * a stream and SplitAddr for a buffer, work out the total length from the type byte, and for a
 * name also from its length byte, and keep just those bytes. The encoders all end in Build. An
 * Addr stores the wire form as it stands, so its accessors read at fixed offsets and rely on the
 * form having been checked before.
 */
#include "mpcore/socks5/addr.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "mpcore/socks5/error.h"

namespace corvane::socks5 {

using base::net::IP;

Addr::Addr(base::ByteSpan wire) {
  // Bytes past kMaxAddrLen are dropped, which keeps the copy inside b_.
  len_ = static_cast<uint16_t>(std::min(wire.size(), kMaxAddrLen));
  std::memcpy(b_.data(), wire.data(), len_);
}

base::ByteSpan Addr::IP() const {
  switch (Type()) {
    case kAtypIPv4:
      return base::ByteSpan(b_.data() + 1, 4);
    case kAtypIPv6:
      return base::ByteSpan(b_.data() + 1, 16);
    case kAtypDomain:
      // For a name the second byte is its length: 3, 1, 'a', 0, 1 yields the single byte 'a'.
      return base::ByteSpan(b_.data() + 2, b_[1]);
    default:
      return {};
  }
}

uint16_t Addr::Port() const {
  if (len_ < 2) return 0;
  // The port is the last two bytes for each address type, so the host length is not needed: 0x01,
  // 0xbb gives 443.
  return static_cast<uint16_t>(b_[len_ - 2] << 8 | b_[len_ - 1]);
}

std::string Addr::String() const {
  const std::string port = std::to_string(Port());
  switch (Type()) {
    case kAtypIPv4:
    case kAtypIPv6:
      // Name lookup before `::` ignores functions, so IP::FromBytes names the class while IP()
      // calls the member.
      return base::net::JoinHostPort(IP::FromBytes(IP()).String(), port);
    case kAtypDomain: {
      auto n = IP();
      return std::string(n.begin(), n.end()) + ":" + port;
    }
    default:
      return ":";
  }
}

std::optional<base::net::UDPAddr> Addr::UDPAddr() const {
  if (Type() != kAtypIPv4 && Type() != kAtypIPv6) return std::nullopt;
  return base::net::UDPAddr{IP::FromBytes(IP()), Port(), {}};
}

// Asks the reader for no more than the address itself, so what follows it on the stream stays
// unread.
base::Result<Addr> ReadAddr(Reader& r, std::span<uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) return base::Error::New("short buffer");
  if (base::Error e = r.ReadFull(buf.data(), 1)) return e;
  size_t n = 0;
  switch (buf[0]) {
    case kAtypIPv4:
      n = 1 + 4 + 2;
      break;
    case kAtypIPv6:
      n = 1 + 16 + 2;
      break;
    case kAtypDomain:
      if (base::Error e = r.ReadFull(buf.data() + 1, 1)) return e;
      // The total is known only after the length byte: a one-byte name gives 5, of which 2 are
      // already in, leaving 3 to read.
      n = 2 + buf[1] + 2;
      if (base::Error e = r.ReadFull(buf.data() + 2, n - 2)) return e;
      return Addr(base::ByteSpan(buf.data(), n));
    default:
      return SocksError(kErrAddressNotSupported);
  }
  if (base::Error e = r.ReadFull(buf.data() + 1, n - 1)) return e;
  return Addr(base::ByteSpan(buf.data(), n));
}

std::optional<Addr> SplitAddr(base::ByteSpan b) {
  if (b.empty()) return std::nullopt;
  size_t n = 0;
  switch (b[0]) {
    case kAtypIPv4:
      n = 7;
      break;
    case kAtypIPv6:
      n = 19;
      break;
    case kAtypDomain:
      // The length byte has to be there before b[1] is read.
      if (b.size() < 2) return std::nullopt;
      n = 2 + b[1] + 2;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < n) return std::nullopt;
  return Addr(b.first(n));
}

namespace {

// A domain host must not exceed 255 bytes: its length has to fit one byte, and 1 + 1 + 255 + 2
// just fills the buffer.
Addr Build(uint8_t type, base::ByteSpan host, uint16_t port) {
  uint8_t buf[kMaxAddrLen];
  size_t n = 0;
  buf[n++] = type;
  if (type == kAtypDomain) buf[n++] = static_cast<uint8_t>(host.size());
  std::memcpy(buf + n, host.data(), host.size());
  n += host.size();
  buf[n++] = static_cast<uint8_t>(port >> 8);
  buf[n++] = static_cast<uint8_t>(port);
  return Addr(base::ByteSpan(buf, n));
}

Addr FromIP(const IP& ip, uint16_t port) {
  if (auto v4 = ip.To4()) return Build(kAtypIPv4, base::ByteSpan(v4->data(), 4), port);
  return Build(kAtypIPv6, ip.To16().Bytes(), port);
}

}  // namespace

std::optional<Addr> ParseAddr(std::string_view hostport) {
  std::string host, port;
  if (base::net::SplitHostPort(hostport, host, port)) return std::nullopt;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars succeeds on "8x" with 8, so the end check is what rejects trailing text; ec covers
  // a sign, a missing digit and a value too large for unsigned.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return std::nullopt;
  }
  if (auto ip = IP::Parse(host)) return FromIP(*ip, static_cast<uint16_t>(p));
  if (host.size() > 255) return std::nullopt;
  return Build(kAtypDomain,
               base::ByteSpan(reinterpret_cast<const uint8_t*>(host.data()), host.size()),
               static_cast<uint16_t>(p));
}

std::optional<Addr> ParseAddrToSocksAddr(const base::net::UDPAddr& a) {
  if (!a.ip.IsZero()) return FromIP(a.ip, a.port);
  return ParseAddr(a.String());
}

Addr AddrFromStdAddrPort(const IP& ip, uint16_t port) {
  // Tests the stored length instead of calling To4, so a mapped address keeps its 16 bytes, unlike
  // in FromIP.
  if (ip.Len() == 4) return Build(kAtypIPv4, ip.Bytes(), port);
  IP v6 =
      ip.IsZero() ? IP::FromBytes(base::ByteSpan(std::array<uint8_t, 16>{}.data(), 16)) : ip.To16();
  return Build(kAtypIPv6, v6.Bytes(), port);
}

}  // namespace corvane::socks5
