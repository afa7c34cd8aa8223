// The handshake race over interfaces: one complete dial per candidate interface, each from a
// socket bound to that interface's IPv4 address. The first dial whose handshake turns secure
// is kept; every later winner closes itself. When all fail, the caller gets one error that
// names every candidate with its cause, in the order the failures happened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/interfaces.h"
#include "base/net/ip.h"
#include "quic/client.h"

namespace quic {

inline constexpr const char* kMultipathDialError = "multipathDial error: HandshakeTimeout";

// The IPv4 address a dial over `iface` binds to, or why the interface cannot carry one.
base::Result<base::net::IP> CheckBindInterface(const base::net::Interface& iface);
base::Result<base::net::IP> CheckBindInterfaceByName(const std::string& name);

// Races the candidates of `config.AggregatedIfaces` (every interface of the host when there
// are none).
base::Result<std::shared_ptr<Client>> DialMultiAddrsMultiPlatform(
    const std::vector<base::net::UDPAddr>& remotes, const std::vector<std::string>& addrTexts,
    std::shared_ptr<const crypto::TLSConfig> tls, const Config& config,
    base::Clock* clock = nullptr);

}  // namespace quic
