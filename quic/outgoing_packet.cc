/*
 * Builds packets that are final or still to be sealed, and seals the latter inside their own
 * buffer. A held sealer marks the work as pending: Final leaves it null, Seal drops it on success,
 * and WireBytes always passes through Seal first.
 */
#include "quic/outgoing_packet.h"

#include <span>
#include <utility>

namespace quic {

OutgoingPacket OutgoingPacket::Final(PacketBuffer raw) {
  OutgoingPacket p;
  p.raw_ = std::move(raw);
  return p;
}

OutgoingPacket OutgoingPacket::Unsealed(PacketBuffer raw, size_t headerLen,
                                        protocol::PacketNumber number,
                                        std::shared_ptr<const crypto::Sealer> sealer) {
  OutgoingPacket p;
  p.raw_ = std::move(raw);
  p.headerLen_ = headerLen;
  p.number_ = number;
  p.sealer_ = std::move(sealer);
  return p;
}

base::Error OutgoingPacket::Seal() {
  if (!sealer_) return {};
  base::Bytes& b = raw_.Data();
  const size_t overhead = sealer_->Overhead();
  // The header test comes first so that the unsigned subtraction cannot wrap.
  if (headerLen_ > b.size() || b.size() - headerLen_ < overhead) {
    return base::Error::New("OutgoingPacket BUG: no room for the sealer's overhead");
  }
  // With 100 bytes, a 20-byte header and overhead 12, the plaintext is 68 bytes and the sealed
  // output 80.
  std::span<uint8_t> payload(b.data() + headerLen_, b.size() - headerLen_);
  base::Result<std::span<uint8_t>> sealed =
      sealer_->Seal(payload, payload.first(payload.size() - overhead), number_,
                    base::ByteSpan(b.data(), headerLen_));
  if (!sealed) return sealed.error();
  // Every form fills exactly the room the packer left: the size was recorded at pack time.
  if (sealed->size() != payload.size()) {
    return base::Error::New("OutgoingPacket BUG: sealed size differs from the packed size");
  }
  sealer_.reset();
  return {};
}

base::Result<base::ByteSpan> OutgoingPacket::WireBytes() {
  BASE_RETURN_IF_ERROR(Seal());
  return base::ByteSpan(raw_.Data());
}

}  // namespace quic
