// The public header that starts every packet, and the server's version negotiation packet,
// which shares its first bytes. The multipath extension adds a path ID byte, announced by no
// flag, to every header except the public reset and the version negotiation packet.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::wire {

// Flags byte.
inline constexpr uint8_t kFlagVersion = 0x01;
inline constexpr uint8_t kFlagReset = 0x02;
inline constexpr uint8_t kFlagNonce = 0x04;
inline constexpr uint8_t kFlagConnectionID = 0x08;
inline constexpr uint8_t kFlagPacketNumberLenMask = 0x30;
inline constexpr size_t kDiversificationNonceSize = 32;

struct PublicHeader {
  // The header's bytes as received; the receiver fills it after parsing.
  base::Bytes Raw;
  protocol::ConnectionID ConnectionID = 0;
  protocol::PathID PathID = 0;
  bool VersionFlag = false;
  bool ResetFlag = false;
  bool TruncateConnectionID = false;
  // Set by the parser on every header; never read by the writer.
  bool MultipathFlag = false;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;
  protocol::VersionNumber VersionNumber = 0;
  std::vector<protocol::VersionNumber> SupportedVersions;
  // Empty, or exactly 32 bytes sent by a server.
  base::Bytes DiversificationNonce;

  // Appends the header as `perspective` sends it. The path ID byte is always written. On a
  // bad packet-number length the bytes before the packet number stay appended.
  base::Error Write(base::Bytes& b, protocol::VersionNumber version,
                    protocol::Perspective perspective) const;
  // The number of bytes Write produces.
  base::Result<protocol::ByteCount> GetLength(protocol::Perspective perspective) const;
};

// Decodes a header sent by `perspective` from the start of a datagram and leaves the reader
// right after it. `version` is the connection's version; a client header's own version
// replaces it for the packet number. Read errors come back unchanged.
base::Result<PublicHeader> ParsePublicHeader(base::ByteReader& r, protocol::Perspective perspective,
                                             protocol::VersionNumber version);

// A server's version negotiation packet: flags 0x09, the connection ID, then each version's
// tag; no path ID, no packet number.
base::Bytes ComposeVersionNegotiation(protocol::ConnectionID connection_id,
                                      const std::vector<protocol::VersionNumber>& versions);

}  // namespace quic::wire
