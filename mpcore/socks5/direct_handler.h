// A Handler that dials every target from this machine: names through the system resolver (the
// first address), UDP from one dual-stack socket per association.
#pragma once

#include "base/clock.h"
#include "mpcore/socks5/server.h"

namespace corvane::socks5 {

class DirectHandler final : public Handler {
 public:
  // `dialTimeout` zero: the system's own connect limit.
  explicit DirectHandler(base::Clock& clock, base::Duration dialTimeout = base::Duration())
      : clock_(clock), dialTimeout_(dialTimeout) {}
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::net::UDPAddr& client,
                                                      const Addr& target) override;
  base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const base::net::UDPAddr& client,
                                                               const Addr& target) override;

 private:
  base::Clock& clock_;
  base::Duration dialTimeout_;
};

}  // namespace corvane::socks5
