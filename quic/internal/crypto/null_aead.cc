/*
 * Provides AEADs that do not encrypt: the payload stays readable and carries an FNV hash of the
 * additional data and the payload, which Open recomputes and compares. No key is involved and the
 * packet number is ignored. The 128-bit variant puts a 12-byte tag in front of the payload, the
 * 64-bit one puts 8 bytes behind it. Open leaves its destination untouched and returns a view into
 * the ciphertext, so the result lives only as long as that buffer.
 */
#include "quic/internal/crypto/null_aead.h"

#include <cstring>
#include <string_view>

#include "quic/internal/crypto/fnv.h"

namespace quic::crypto {

namespace {

constexpr std::string_view kClientLabel = "Client";
constexpr std::string_view kServerLabel = "Server";

base::ByteSpan AsBytes(std::string_view s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Seal hashes in the label of its own side and Open that of the peer, so a packet sent back to its
// sender does not authenticate.
class NullAEADFNV128a final : public AEAD {
 public:
  explicit NullAEADFNV128a(protocol::Perspective p) : perspective_(p) {}
  size_t Overhead() const override { return 12; }

  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                        protocol::PacketNumber, base::ByteSpan ad) const override {
    size_t need = plaintext.size() + 12;
    if (dst.size() < need) return base::Error::New("AEAD: destination too small");
    uint8_t tag[12];
    // The tag must be computed before anything is written: when sealing in place, the move below
    // shifts the payload by 12 bytes over itself.
    ComputeTag(ad, plaintext,
               perspective_ == protocol::PerspectiveServer ? kServerLabel : kClientLabel, tag);
    if (!plaintext.empty()) std::memmove(dst.data() + 12, plaintext.data(), plaintext.size());
    // Comes after the move because in place these first 12 bytes held plaintext until then.
    std::memcpy(dst.data(), tag, 12);
    return dst.first(need);
  }

  base::Result<base::ByteSpan> Open(std::span<uint8_t>, base::ByteSpan ciphertext,
                                    protocol::PacketNumber, base::ByteSpan ad) const override {
    if (ciphertext.size() < 12) {
      return base::Error::New("NullAEAD: ciphertext cannot be less than 12 bytes long");
    }
    base::ByteSpan body = ciphertext.subspan(12);
    uint8_t tag[12];
    ComputeTag(ad, body, perspective_ == protocol::PerspectiveServer ? kClientLabel : kServerLabel,
               tag);
    if (std::memcmp(tag, ciphertext.data(), 12) != 0) {
      return base::Error::New("NullAEAD: failed to authenticate received data");
    }
    return body;
  }

 private:
  // The tag is the low 96 bits of the 128-bit hash, least significant byte first: 8 bytes from the
  // low word, then 4 from the bottom of the high word. The label is hashed last, after the
  // payload.
  static void ComputeTag(base::ByteSpan ad, base::ByteSpan payload, std::string_view label,
                         uint8_t out[12]) {
    Fnv1a128 h;
    h.Write(ad);
    h.Write(payload);
    h.Write(AsBytes(label));
    uint64_t lo = h.Low();
    uint32_t mid = static_cast<uint32_t>(h.High());
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(lo >> (8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(mid >> (8 * i));
  }

  protocol::Perspective perspective_;
};

// No label enters this hash, so both directions produce the same sum and no perspective is needed.
class NullAEADFNV64a final : public AEAD {
 public:
  size_t Overhead() const override { return 8; }

  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                        protocol::PacketNumber, base::ByteSpan ad) const override {
    size_t need = plaintext.size() + 8;
    if (dst.size() < need) return base::Error::New("AEAD: destination too small");
    Fnv1a64 h;
    h.Write(ad);
    h.Write(plaintext);
    uint64_t sum = h.Sum();
    // In place the payload is already where it belongs, since the sum goes behind it.
    if (dst.data() != plaintext.data() && !plaintext.empty()) {
      std::memmove(dst.data(), plaintext.data(), plaintext.size());
    }
    for (int i = 0; i < 8; ++i) {
      // Big-endian, unlike the tag above: the first byte is the sum shifted right by 56, the last
      // its lowest 8 bits.
      dst[plaintext.size() + i] = static_cast<uint8_t>(sum >> (8 * (7 - i)));
    }
    return dst.first(need);
  }

  base::Result<base::ByteSpan> Open(std::span<uint8_t>, base::ByteSpan ciphertext,
                                    protocol::PacketNumber, base::ByteSpan ad) const override {
    if (ciphertext.size() < 8) {
      return base::Error::New("NullAEAD: ciphertext cannot be less than 8 bytes long");
    }
    // A ciphertext of exactly 8 bytes is valid and gives an empty body.
    base::ByteSpan body = ciphertext.first(ciphertext.size() - 8);
    Fnv1a64 h;
    h.Write(ad);
    h.Write(body);
    uint64_t sum = h.Sum();
    for (int i = 0; i < 8; ++i) {
      if (ciphertext[body.size() + i] != static_cast<uint8_t>(sum >> (8 * (7 - i)))) {
        return base::Error::New("NullAEAD: failed to authenticate received data");
      }
    }
    return body;
  }
};

}  // namespace

std::shared_ptr<const AEAD> NewNullAEADFNV128a(protocol::Perspective perspective) {
  return std::make_shared<NullAEADFNV128a>(perspective);
}

std::shared_ptr<const AEAD> NewNullAEADFNV64a() { return std::make_shared<NullAEADFNV64a>(); }

// The perspective matters only for versions other than VersionTLS.
std::shared_ptr<const AEAD> NewNullAEAD(protocol::Perspective perspective,
                                        protocol::VersionNumber version) {
  if (version == protocol::VersionTLS) return NewNullAEADFNV64a();
  return NewNullAEADFNV128a(perspective);
}

}  // namespace quic::crypto
