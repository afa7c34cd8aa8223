// What the packet packer needs of a path and of its session, so the packer can be built and
// tested before the session exists. The session's path and the session implement these; all
// calls come from the session's event loop.
#pragma once

#include <cstdint>
#include <string>

#include "base/net/ip.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/packet_number_generator.h"

namespace quic {

class PackerPath {
 public:
  virtual ~PackerPath() = default;
  virtual protocol::PathID PathID() const = 0;
  // The path's own generator: the packer peeks at it for the header and pops once sealed.
  virtual PacketNumberGenerator& PacketNumbers() = 0;
  // The sent-packet handler's largest acknowledged number (for the stream framer).
  virtual protocol::PacketNumber LargestAcked() const = 0;
  // For the PATH_INFO frame.
  virtual uint8_t Priority() const = 0;
  virtual base::net::UDPAddr LocalAddr() const = 0;
  virtual std::string NIC() const = 0;
};

class PackerSession {
 public:
  virtual ~PackerSession() = default;
  // The crypto handshake has completed; from then on headers carry the path ID (version 512
  // and above).
  virtual bool HandshakeComplete() const = 0;
  // The negotiated connection parameter of the same name.
  virtual bool EnableDatagramRetransmit() const = 0;
};

}  // namespace quic
