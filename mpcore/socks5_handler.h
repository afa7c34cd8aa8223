// The core's SOCKS5 handler: describes each CONNECT and each new UDP association as a flow
// Metadata and asks the running Instance to dial it.
#pragma once

#include <memory>

#include "base/context.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/socks5/server.h"

namespace corvane::core {

// What the handler dials through; the Instance in the product, a recorder in tests.
class FlowDialer {
 public:
  virtual ~FlowDialer() = default;
  virtual base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::ContextPtr& ctx,
                                                              rule::Metadata m) = 0;
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const base::ContextPtr& ctx,
                                                                       rule::Metadata m) = 0;
};

// The flow record of a client endpoint and a SOCKS5 target; `protocol` is rule::IPProtoTCP or
// rule::IPProtoUDP.
rule::Metadata FlowMetadata(const base::net::UDPAddr& client, const socks5::Addr& target,
                            uint8_t protocol);

class Socks5Handler final : public socks5::Handler {
 public:
  Socks5Handler(base::ContextPtr ctx, std::shared_ptr<FlowDialer> instance)
      : ctx_(std::move(ctx)), instance_(std::move(instance)) {}
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::net::UDPAddr& client,
                                                      const socks5::Addr& target) override;
  base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const base::net::UDPAddr& client,
                                                               const socks5::Addr& target) override;

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<FlowDialer> instance_;
};

}  // namespace corvane::core
