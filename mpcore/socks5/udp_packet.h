// The RFC 1928 UDP datagram header (RSV RSV FRAG ADDR) on the way to and from a UDP relay.
// Fragments are never sent and always refused.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "mpcore/socks5/addr.h"

namespace corvane::socks5 {

// RSV, FRAG, the address and the payload in one new buffer; "address is invalid" when addr is
// empty.
base::Result<base::Bytes> EncodeUDPPacket(const Addr& addr, base::ByteSpan payload);
struct UDPPacket {
  Addr addr;
  base::ByteSpan payload;  // a view into the datagram
};
// The checks in their order: length, RSV, FRAG, address.
base::Result<UDPPacket> DecodeUDPPacket(base::ByteSpan datagram);

}  // namespace corvane::socks5
