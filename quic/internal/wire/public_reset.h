// The public reset: flags 0x0A, the connection ID, and a "PRST" handshake message carrying
// the nonce proof ("RNON") and the rejected packet number ("RSEQ"). At this layer a reset is
// identified by its connection ID alone; the receiver judges the sender.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::wire {

inline constexpr size_t kPublicResetLength = 49;

struct PublicReset {
  protocol::PacketNumber RejectedPacketNumber = 0;
  uint64_t Nonce = 0;
};

// The 49 bytes of a public reset.
base::Bytes WritePublicReset(protocol::ConnectionID connection_id,
                             protocol::PacketNumber rejected_packet_number, uint64_t nonce_proof);

// Parses the body, from a reader positioned after the flags and the connection ID. Message
// errors come back unchanged; missing or malformed entries are plain errors.
base::Result<PublicReset> ParsePublicReset(base::ByteReader& r);

}  // namespace quic::wire
