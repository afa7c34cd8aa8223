/*
 * Holds an address as up to 16 bytes plus a length, and answers questions about it through To4(),
 * which folds the 4-byte and the mapped 16-byte form of IPv4 into one, so the range tests agree on
 * both forms. UDPAddr builds on this: its Parse goes through SplitHostPort and IP::Parse, its
 * String through JoinHostPort, and the sockaddr conversions carry addresses to and from socket
 * calls.
 */
#include "base/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace base::net {
namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address follows in the last 4.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string Dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.len_ = 4;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  return ip;
}

IP IP::FromBytes(ByteSpan b) {
  IP ip;
  if (b.size() != 4 && b.size() != 16) return ip;
  std::memcpy(ip.b_.data(), b.data(), b.size());
  ip.len_ = static_cast<uint8_t>(b.size());
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads a C string: a NUL would end the text early and let its tail go unread.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(ip.b_.data(), kV4InV6Prefix, 12);
    std::memcpy(ip.b_.data() + 12, &a, 4);
  } else {
    in6_addr a;
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(ip.b_.data(), &a, 16);
  }
  ip.len_ = 16;
  return ip;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  std::array<uint8_t, 4> out;
  if (len_ == 4) {
    std::memcpy(out.data(), b_.data(), 4);
    return out;
  }
  if (len_ == 16 && std::memcmp(b_.data(), kV4InV6Prefix, 12) == 0) {
    std::memcpy(out.data(), b_.data() + 12, 4);
    return out;
  }
  return std::nullopt;
}

IP IP::To16() const {
  if (len_ != 4) return *this;
  IP ip;
  std::memcpy(ip.b_.data(), kV4InV6Prefix, 12);
  std::memcpy(ip.b_.data() + 12, b_.data(), 4);
  ip.len_ = 16;
  return ip;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  if (len_ != 16) return false;
  for (uint8_t x : b_) {
    if (x) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (b_[i]) return false;
  }
  return b_[15] == 1;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // Tests the ten bits of fe80::/10: a second byte from 0x80 to 0xbf passes.
  return len_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const {
  if (auto v4 = To4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return len_ == 16 && b_[0] == 0xff;
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    const auto& a = *v4;
    // The mask takes 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // This is fc00::/7: masking the lowest bit lets both 0xfc and 0xfd through.
  return len_ == 16 && (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsGlobalUnicast() const {
  if (len_ != 4 && len_ != 16) return false;
  if (auto v4 = To4()) {
    const auto& a = *v4;
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  }
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  if (auto v4 = To4()) return Dotted(*v4);
  if (len_ != 16) {
    std::string s = "?";
    for (size_t i = 0; i < len_; ++i) s += base::Sprintf("%02x", b_[i]);
    return s;
  }
  // Longest run of zero groups, at least two long, first one on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (b_[2 * i] == 0 && b_[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      // For 2001:db8::1 the run starts at 2 and is 5 long: i goes to 6, the loop's ++i to 7, and
      // the last group follows.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", (b_[2 * i] << 8) | b_[2 * i + 1]);
    s += buf;
  }
  return s;
}

bool IP::Equal(const IP& o) const {
  if (len_ == o.len_) return std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  auto a = To4(), b = o.To4();
  return a && b && *a == *b;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// The last colon splits host from port, and brackets are dropped from the host. host may already
// be written when an error comes back; port is set only on success.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](const char* why) { return Error::New(Sprintf("address %s: %s", hostport, why)); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has another colon there and
    // reports too many colons; "[::1]80" reports a missing port.
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = std::string(hostport.substr(1, end - 1));
    // j and k are where the bracket searches below start, just past the pair already accepted. For
    // "[::1]:443" j is 1 and k is 5.
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    // "::1" without brackets ends here: cutting at the last colon leaves ":" as the host.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hostport.substr(i + 1));
  return {};
}

std::string UDPAddr::String() const {
  // An unset address prints as an empty host, not as "<nil>".
  std::string host = ip.IsZero() ? "" : ip.String();
  if (!zone.empty()) host += "%" + zone;
  return JoinHostPort(host, std::to_string(port));
}

Result<UDPAddr> UDPAddr::Parse(std::string_view hostport) {
  std::string host, port;
  if (Error e = SplitHostPort(hostport, host, port)) return e;
  UDPAddr a;
  // The length and digit tests come first, so std::stoul can neither throw nor overflow. 65535
  // passes, 65536 does not.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Error::New(Sprintf("address %s: invalid port", port));
  }
  a.port = static_cast<uint16_t>(std::stoul(port));
  if (host.empty()) return a;
  size_t pct = host.find('%');
  if (pct != std::string::npos) {
    a.zone = host.substr(pct + 1);
    // The zone is cut off before IP::Parse, which takes none: "fe80::1%eth0" leaves "fe80::1" and
    // the zone "eth0". Only a host with a colon may have one.
    host.resize(pct);
    if (a.zone.empty() || host.find(':') == std::string::npos) {
      return Error::New(Sprintf("address %s: invalid IP address", hostport));
    }
  }
  auto ip = IP::Parse(host);
  if (!ip) return Error::New(Sprintf("address %s: invalid IP address", hostport));
  a.ip = *ip;
  return a;
}

socklen_t UDPAddr::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.IsZero() || ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    if (auto v4 = ip.To4()) std::memcpy(&sin->sin_addr, v4->data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  UDPAddr a;
  // The length is checked before the cast, so a short buffer gives none.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    a.port = ntohs(sin->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A mapped address keeps its 16 bytes here, so compare it with a 4-byte one through Equal, not
    // ==.
    a.ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    a.port = ntohs(sin6->sin6_port);
    return a;
  }
  return std::nullopt;
}

}  // namespace base::net
