// A packet between the packer and the wire. The packer writes the header and the frames and
// leaves room for the sealer's overhead, so the length is already the packet's size on the
// wire; the seal itself waits, as a rule for whoever puts the bytes on the wire (the path's
// writer task seals just before its batched write), which takes the AEAD work off the
// session's loop.
//
// The sealer is the one chosen at pack time and is kept alive by the packet, so a key change
// in between does not change which key seals it. Sealers may be used from several threads
// (see aead.h). A packet dropped before the wire is never sealed; its buffer goes back as any
// PacketBuffer's does. One task at a time owns a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/aead.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/packet_buffer.h"

namespace quic {

class OutgoingPacket {
 public:
  OutgoingPacket() = default;
  // Bytes that are final already (nothing to seal).
  static OutgoingPacket Final(PacketBuffer raw);
  // `raw` holds the header (its first `headerLen` bytes, the associated data), the plaintext
  // and `sealer->Overhead()` bytes of room after it; `number` is the nonce's packet number.
  static OutgoingPacket Unsealed(PacketBuffer raw, size_t headerLen, protocol::PacketNumber number,
                                 std::shared_ptr<const crypto::Sealer> sealer);

  OutgoingPacket(OutgoingPacket&&) noexcept = default;
  OutgoingPacket& operator=(OutgoingPacket&&) noexcept = default;

  // The size on the wire, sealed or not.
  size_t Len() const { return raw_.Len(); }
  bool Sealed() const { return sealer_ == nullptr; }
  // Seals in place, once; later calls do nothing. On failure the packet must not be sent.
  base::Error Seal();
  // The bytes as they go on the wire, sealing first if needed.
  base::Result<base::ByteSpan> WireBytes();

 private:
  PacketBuffer raw_;
  std::shared_ptr<const crypto::Sealer> sealer_;  // null once sealed
  protocol::PacketNumber number_ = 0;
  size_t headerLen_ = 0;
};

}  // namespace quic
