// A datagram on its way into a session: the parsed public header, the bytes after it and
// where and when it arrived. It owns its pool buffer, so every way of dropping it returns the
// buffer.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"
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
  // Set when a reader opened the packet already: the plaintext is buffer[openedFrom,
  // openedFrom + openedLen) and openedLevel the level whose keys opened it.
  bool opened = false;
  protocol::EncryptionLevel openedLevel = protocol::EncryptionUnspecified;
  size_t openedFrom = 0;
  size_t openedLen = 0;

  base::ByteSpan HeaderBytes() const {
    return base::ByteSpan(buffer.Data()).subspan(0, headerLength);
  }
  base::ByteSpan Data() const { return base::ByteSpan(buffer.Data()).subspan(headerLength); }
  base::ByteSpan Plaintext() const {
    return base::ByteSpan(buffer.Data()).subspan(openedFrom, openedLen);
  }
};

}  // namespace quic
