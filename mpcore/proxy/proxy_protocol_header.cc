/*
 * Builds the header in a single pass: both addresses are checked and reduced to IPv4 before any
 * byte is written, so a caller gets a complete header or an error.
 */
#include "mpcore/proxy/proxy_protocol_header.h"

#include "base/format.h"

namespace corvane::proxy {

namespace {

constexpr uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t kProxyV2VersionProxy = 0x21;  // version 2, command PROXY
constexpr uint8_t kProxyV2TCPOverIPv4 = 0x11;   // AF_INET, SOCK_STREAM
// Bytes after the length field: two 4-byte addresses and two 2-byte ports.
constexpr uint16_t kProxyV2IPv4AddrLen = 12;

// High byte first, as the protocol requires: 40001 becomes 9c 41. The length field goes through
// here too.
void ProxyV2PutPort(base::Bytes& b, uint16_t port) {
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
}

}  // namespace

base::Result<base::Bytes> ProxyProtocolV2Header(const base::net::UDPAddr& src,
                                                const base::net::UDPAddr& dst) {
  // Tested before the IPv4 check so that a missing client gets its own message. Only the source is
  // tested this way.
  if (src.ip.IsZero() || src.ip.IsUnspecified()) {
    return base::Error::New("proxy protocol header: the client's real address is missing");
  }
  auto s4 = src.ip.To4();
  auto d4 = dst.ip.To4();
  if (!s4 || !d4) {
    return base::Error::New(
        base::Sprintf("proxy protocol header: TCP over IPv4 only, real address %s, target %s",
                      src.String(), dst.String()));
  }
  base::Bytes b(std::begin(kProxyV2Signature), std::end(kProxyV2Signature));
  b.push_back(kProxyV2VersionProxy);
  b.push_back(kProxyV2TCPOverIPv4);
  ProxyV2PutPort(b, kProxyV2IPv4AddrLen);
  b.insert(b.end(), s4->begin(), s4->end());
  b.insert(b.end(), d4->begin(), d4->end());
  ProxyV2PutPort(b, src.port);
  ProxyV2PutPort(b, dst.port);
  return b;
}

}  // namespace corvane::proxy
