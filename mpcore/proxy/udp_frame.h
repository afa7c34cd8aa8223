// The UDP frame: one datagram with the remote address it goes to or comes from.
//
//   type 1 (IPv4) or 4 (IPv6) | address 4/16 | port (BE) | length L (BE, <= 65514) | "\r\n" | L
//   bytes
//
// On a stream frames follow one another; on a datagram flow each message holds one frame.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "mpcore/proxy/stream_header.h"
#include "mpcore/socks5/addr.h"

namespace corvane::proxy {

inline constexpr size_t kMaxUDPPayload = 65514;
inline constexpr size_t kUDPFrameHeadIPv4 = 11;
inline constexpr size_t kUDPFrameHeadIPv6 = 23;
inline constexpr size_t kMaxUDPFrame = kUDPFrameHeadIPv6 + kMaxUDPPayload;

// Appends one frame; the address is 4 or 16 bytes (type 1 or 4 by its length). A payload above
// 65514 bytes is refused with "payload length too large" (the readers would refuse it).
base::Error AppendUDPFrame(base::Bytes& out, base::ByteSpan addr, uint16_t port,
                           base::ByteSpan payload);

// The fields before the payload, as read.
struct UDPFrameHead {
  uint8_t addr[16] = {};
  size_t addrLen = 0;
  uint16_t port = 0;
  uint16_t length = 0;
  base::ByteSpan Addr() const { return base::ByteSpan(addr, addrLen); }
};

// Reads the head field by field with the texts the peers know: a failed type read is returned
// unchanged, "unsupport address type", "read ipv4 failed: %v", "read ipv6 failed: %v",
// "read port failed: %v", "read length failed: %v", "payload length too large",
// "read crlf failed: %v". The payload follows ("read payload failed: %v" is the caller's).
base::Result<UDPFrameHead> ReadUDPFrameHead(FieldReader& r);

// The endpoint of a SOCKS5 address for framing: types 1 and 4. A domain name is refused (the
// frame and the stream header have no type for names; keeping the name's bytes as an address
// would send the datagram to a bogus target).
base::Result<base::net::UDPAddr> UDPTargetOf(const socks5::Addr& a);

}  // namespace corvane::proxy
