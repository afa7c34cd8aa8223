/*
 * Turns either kind of SOCKS5 request into one call on the shared dialer, with only the protocol
 * number differing in the record, and hands the dialer's result or error back unchanged.
 */
#include "mpcore/socks5_handler.h"

namespace corvane::core {

rule::Metadata FlowMetadata(const base::net::UDPAddr& client, const socks5::Addr& target,
                            uint8_t protocol) {
  rule::Metadata m;
  m.DstType = target.Type();
  m.SrcIP = client.ip.ToBytes();
  m.SrcPort = client.port;
  // For a domain target these are the characters of the name, not a resolved address; DstType
  // tells the two apart.
  auto dst = target.IP();
  m.DstIP.assign(dst.begin(), dst.end());
  m.DstPort = target.Port();
  m.Protocol = protocol;
  return m;
}

base::Result<std::unique_ptr<base::net::Conn>> Socks5Handler::Dial(const base::net::UDPAddr& client,
                                                                   const socks5::Addr& target) {
  return instance_->Dial(ctx_, FlowMetadata(client, target, rule::IPProtoTCP));
}

base::Result<std::shared_ptr<base::net::PacketConn>> Socks5Handler::DialUDP(
    const base::net::UDPAddr& client, const socks5::Addr& target) {
  return instance_->DialUDP(ctx_, FlowMetadata(client, target, rule::IPProtoUDP));
}

}  // namespace corvane::core
