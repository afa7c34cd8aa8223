// A datagram on its way into a session: the parsed public header, the bytes after it and
// where and when it arrived. It owns its pool buffer, so every way of dropping it returns the
// buffer.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "base/time.h"
#include "quic/internal/wire/public_header.h"
#include "quic/packet_buffer.h"

namespace quic {

struct ReceivedPacket {
  base::net::UDPAddr remoteAddr;
  wire::PublicHeader publicHeader;
  PacketBuffer buffer;       // the whole datagram
  size_t headerLength = 0;   // the header is buffer[0, headerLength)
  base::Time rcvTime;        // may be zero
  std::shared_ptr<base::net::UDPSocket> rcvPconn;

  base::ByteSpan HeaderBytes() const {
    return base::ByteSpan(buffer.Data()).subspan(0, headerLength);
  }
  base::ByteSpan Data() const { return base::ByteSpan(buffer.Data()).subspan(headerLength); }
};

}  // namespace quic
