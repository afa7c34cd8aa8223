/*
 * Turns a flow's raw address bytes and ports into "host:port" texts and into TCP or UDP endpoints.
 * Both address texts go through one helper, while a domain destination is printed from its bytes
 * as they stand.
 */
#include "mpcore/rule/metadata.h"

#include <string_view>

#include "base/format.h"

namespace corvane::rule {

namespace {

std::string AddressText(const base::Bytes& ip, uint16_t port) {
  return base::net::JoinHostPort(base::net::IP::FromBytes(ip).String(), std::to_string(port));
}

}  // namespace

std::string Metadata::DestinationAddress() const {
  // A name gets no brackets even when it holds a colon: "a:b" with port 1 gives "a:b:1", where
  // JoinHostPort would bracket the host.
  if (DstType == AddrTypeDomain) {
    return base::Sprintf("%s:%d",
                         std::string_view(reinterpret_cast<const char*>(DstIP.data()), DstIP.size()),
                         DstPort);
  }
  return AddressText(DstIP, DstPort);
}

std::string Metadata::SourceAddress() const { return AddressText(SrcIP, SrcPort); }

std::optional<base::net::TCPAddr> Metadata::TCPAddr() const {
  if (Protocol != IPProtoTCP || DstIP.empty()) return std::nullopt;
  return base::net::TCPAddr{base::net::IP::FromBytes(DstIP), DstPort, {}};
}

std::optional<base::net::UDPAddr> Metadata::UDPAddr() const {
  if (Protocol != IPProtoUDP || DstIP.empty()) return std::nullopt;
  return base::net::UDPAddr{base::net::IP::FromBytes(DstIP), DstPort, {}};
}

}  // namespace corvane::rule
