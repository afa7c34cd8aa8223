/*
 * Turns a host name or numeric address into IPs, and a host:port text into one address to use.
 * ResolveAddr splits the text and checks the port before it calls LookupIP, so a bad port costs no
 * lookup. LookupIP asks the system only when the text is not already an address.
 */
#include "base/net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "base/format.h"

namespace base::net {

Result<std::vector<IP>> LookupIP(std::string_view host) {
  std::string h(host);
  // The resolver reads a C string: with a NUL it would look up a shorter name than the one
  // every check before it saw.
  if (h.find('\0') != std::string::npos) return Errorf("lookup %q: name holds a NUL byte", h);
  if (auto ip = IP::Parse(h)) return std::vector<IP>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New("lookup " + h + ": " + gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto a = UDPAddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(a->ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New("lookup " + h + ": no such host");
  return out;
}

Result<UDPAddr> ResolveAddr(std::string_view hostport) {
  std::string host, port;
  if (Error e = SplitHostPort(hostport, host, port)) return e;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check refuses trailing text such as 80x, and the range check refuses 65536, which
  // still fits in p.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::New("address " + std::string(hostport) + ": invalid port");
  }
  UDPAddr a;
  a.port = static_cast<uint16_t>(p);
  if (host.empty()) return a;
  auto ips = LookupIP(host);
  if (!ips.ok()) return ips.error();
  // front() is valid because LookupIP reports an empty list as an error.
  a.ip = ips->front();
  return a;
}

}  // namespace base::net
