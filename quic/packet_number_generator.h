// Per-path packet numbers. Every path numbers its packets from its own generator; the packer
// peeks at the next number to build the header and pops it only once the packet is sealed, so
// a packet that fails to build consumes no number.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

class PacketNumberGenerator {
 public:
  // A 16-bit value from a random source; an error keeps the old skip point.
  using RandomSource = std::function<base::Result<uint16_t>()>;

  // `nextToSkip` 0 never skips (path setup sets no skip point). Without a random source the
  // system's is used when a new skip point must be drawn.
  PacketNumberGenerator(protocol::PacketNumber initial, protocol::PacketNumber averagePeriod,
                        protocol::PacketNumber nextToSkip = 0, RandomSource random = nullptr);

  protocol::PacketNumber Peek() const { return next_; }
  protocol::PacketNumber Pop();

  protocol::PacketNumber NextToSkip() const { return nextToSkip_; }

 private:
  void GenerateNewSkip();

  protocol::PacketNumber averagePeriod_;
  protocol::PacketNumber next_;
  protocol::PacketNumber nextToSkip_;
  RandomSource random_;
};

}  // namespace quic
