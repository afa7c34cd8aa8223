// Packet protection: the interfaces every protection form implements. Objects are immutable
// after construction and may be shared by several tasks; sealing and opening never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::crypto {

// The view of an AEAD that the packet packer receives.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // Bytes that sealing adds to the plaintext.
  virtual size_t Overhead() const = 0;
  // Seals `plaintext` into `dst`, which needs room for plaintext.size() + Overhead() bytes, and
  // returns the sealed bytes (a prefix of dst). `dst` may start at the plaintext's first byte
  // (sealing in place inside the packet buffer) or be disjoint from it. The only failure is a
  // destination that is too small. `ad` is the packet's public header as on the wire.
  virtual base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                                protocol::PacketNumber pn,
                                                base::ByteSpan ad) const = 0;
};

class AEAD : public Sealer {
 public:
  // Opens `ciphertext`. Encrypting forms write the plaintext into `dst` (room for
  // ciphertext.size() bytes; it may be the ciphertext's own storage or disjoint from it); the
  // unencrypted forms return a view into `ciphertext` instead. A failed open leaves the
  // ciphertext bytes as they were, so the caller may try another key.
  virtual base::Result<base::ByteSpan> Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                                            protocol::PacketNumber pn, base::ByteSpan ad) const = 0;
};

// Copying conveniences for tools and tests; packet paths use the forms above.
base::Bytes SealToBytes(const Sealer& s, base::ByteSpan plaintext, protocol::PacketNumber pn,
                        base::ByteSpan ad);
base::Result<base::Bytes> OpenToBytes(const AEAD& a, base::ByteSpan ciphertext,
                                      protocol::PacketNumber pn, base::ByteSpan ad);

}  // namespace quic::crypto
