// The plain probe sockets of the metric service.
#pragma once

#include <string>

#include "base/clock.h"
#include "mpcore/speedtest/metric_events.h"

namespace corvane::speedtest {

// A UDP socket bound to `local`. Linux does not pick the outgoing interface from the bound
// address, so an interface's socket (`device_socket`) bound to an address of one interface is
// also tied to that interface; where the process may not do so (no CAP_NET_RAW) it is logged
// and the socket leaves by the routing table. The network type is not used.
base::Result<std::unique_ptr<base::net::PacketConn>> DefaultListenUDP(
    const base::net::UDPAddr& local, bool device_socket, int network_type);

// The same on another clock (the socket's deadlines).
ListenUDPCallBack ListenUDPOn(base::Clock& clock);

// The name of the interface that holds `ip`; empty when none does.
std::string InterfaceOfIP(const base::net::IP& ip);

}  // namespace corvane::speedtest
