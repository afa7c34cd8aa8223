/*
 * Implements the AEAD interface with a fixed four-byte trailer in place of a tag: Seal appends it,
 * Open checks and strips it. Packet number and associated data are ignored, so a match shows only
 * that the trailer itself is intact.
 */
#include "quic/internal/crypto/disable_aead.h"

#include <cstring>

#include "quic/internal/crypto/crypto_log.h"

namespace quic::crypto {

namespace {

class DisableAEAD final : public AEAD {
 public:
  explicit DisableAEAD(protocol::Perspective p) : perspective_(p) {}
  size_t Overhead() const override { return 4; }

  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                        protocol::PacketNumber, base::ByteSpan) const override {
    // A 3-byte plaintext needs a destination of 7 bytes.
    size_t need = plaintext.size() + 4;
    if (dst.size() < need) return base::Error::New("AEAD: destination too small");
    // Sealing in place needs no copy; memmove is used because the two spans may still overlap.
    if (dst.data() != plaintext.data() && !plaintext.empty()) {
      std::memmove(dst.data(), plaintext.data(), plaintext.size());
    }
    std::memset(dst.data() + plaintext.size(), 0xFF, 4);
    return dst.first(need);
  }

  base::Result<base::ByteSpan> Open(std::span<uint8_t>, base::ByteSpan ciphertext,
                                    protocol::PacketNumber, base::ByteSpan) const override {
    if (ciphertext.size() < 4) {
      return base::Error::New("disableAEAD: ciphertext cannot be less than 4 bytes long");
    }
    size_t n = ciphertext.size() - 4;
    for (size_t i = n; i < ciphertext.size(); ++i) {
      if (ciphertext[i] != 0xFF) {
        return base::Error::New("disableAEAD: failed to authenticate received data");
      }
    }
    // The result is a view into ciphertext, with the destination left unused, so it lasts only as
    // long as that buffer. An input of just the four trailer bytes gives an empty plaintext.
    return ciphertext.first(n);
  }

 private:
  [[maybe_unused]] protocol::Perspective perspective_;
};

}  // namespace

std::shared_ptr<const AEAD> NewDisableAEAD(protocol::Perspective perspective) {
  LogWarning(
      "packet encryption is disabled for this connection: packets are neither encrypted nor "
      "authenticated");
  return std::make_shared<DisableAEAD>(perspective);
}

}  // namespace quic::crypto
