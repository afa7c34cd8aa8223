/*
 * Opens the UDP sockets that carry probe traffic. The default entry point and the callback factory
 * both end in one helper and differ just in the clock they hand to it. For a device socket with a
 * concrete local address, the helper looks up the owning interface and asks for the socket to be
 * bound to it.
 */
#include "mpcore/speedtest/default_listen_udp.h"

#include "base/log.h"
#include "base/net/interfaces.h"
#include "base/net/udp_socket.h"
#include "base/net/udp_tuning.h"

namespace corvane::speedtest {

namespace {

base::Result<std::unique_ptr<base::net::PacketConn>> ListenProbeSocket(
    base::Clock& clock, const base::net::UDPAddr& local, bool device_socket) {
  auto s = base::net::UDPSocket::Listen(local, clock);
  if (!s.ok()) return s.error();
  std::unique_ptr<base::net::UDPSocket> sock = std::move(*s);
  // A zero or unspecified address belongs to no single interface, so there is no device to look
  // up.
  if (device_socket && !local.ip.IsZero() && !local.ip.IsUnspecified()) {
    const std::string device = InterfaceOfIP(local.ip);
    if (!device.empty() && !local.ip.IsLoopback()) {
      if (base::Error e = base::net::BindToDevice(*sock, device)) {
        LOG_WARN("[Metric] probe socket %v not tied to %s, it leaves by the routing table: %v",
                 sock->LocalAddr(), device, e);
      }
    }
  }
  return std::unique_ptr<base::net::PacketConn>(std::move(sock));
}

}  // namespace

std::string InterfaceOfIP(const base::net::IP& ip) {
  auto ifaces = base::net::Interfaces();
  if (!ifaces.ok()) return {};
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      if (a.ip.Equal(ip)) return iface.name;
    }
  }
  return {};
}

base::Result<std::unique_ptr<base::net::PacketConn>> DefaultListenUDP(
    const base::net::UDPAddr& local, bool device_socket, int /*network_type*/) {
  return ListenProbeSocket(base::SystemClock(), local, device_socket);
}

ListenUDPCallBack ListenUDPOn(base::Clock& clock) {
  // The clock is captured by reference, so it must outlive the callback.
  return [&clock](const base::net::UDPAddr& local, bool device_socket, int) {
    return ListenProbeSocket(clock, local, device_socket);
  };
}

}  // namespace corvane::speedtest
