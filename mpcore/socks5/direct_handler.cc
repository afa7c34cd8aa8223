/*
 * Turns a target Addr into a socket: Dial connects TCP to an IP endpoint or to a resolved name,
 * while DialUDP binds a local socket without looking at the target.
 */
#include "mpcore/socks5/direct_handler.h"

#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "base/net/udp_socket.h"

namespace corvane::socks5 {

base::Result<std::unique_ptr<base::net::Conn>> DirectHandler::Dial(const base::net::UDPAddr&,
                                                                   const Addr& target) {
  base::net::UDPAddr to;
  if (auto ep = target.UDPAddr()) {
    to = *ep;
  } else if (target.Type() == kAtypDomain) {
    // For a domain, IP() holds the name's bytes, not an address.
    auto name = target.IP();
    auto ips = base::net::LookupIP(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (!ips.ok()) return ips.error();
    to = base::net::UDPAddr{ips->front(), target.Port(), {}};
  } else {
    return base::Error::New("address is invalid");
  }
  auto c = base::net::TCPConn::Dial(to, dialTimeout_, clock_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<base::net::Conn>(std::move(*c));
}

base::Result<std::shared_ptr<base::net::PacketConn>> DirectHandler::DialUDP(
    const base::net::UDPAddr&, const Addr&) {
  // An empty address lets the system pick the port; one such socket then reaches many targets
  // through WriteTo.
  auto u = base::net::UDPSocket::Listen(base::net::UDPAddr{}, clock_);
  if (!u.ok()) return u.error();
  return std::shared_ptr<base::net::PacketConn>(std::move(*u));
}

}  // namespace corvane::socks5
