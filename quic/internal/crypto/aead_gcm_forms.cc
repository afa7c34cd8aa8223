// Both GCM forms share the keyed contexts and differ only in nonce layout and tag size.
#include <array>
#include <cstring>

#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/gcm_cipher.h"

namespace quic::crypto {

namespace {

// The two ways to build the 12-byte nonce: a 4-byte IV followed by the packet number in
// little-endian order, or a 12-byte IV whose last 8 bytes are XORed with the packet number in
// big-endian order.
enum class NonceForm { kPrefixLE, kXorBE };

// One object serves both directions: Seal uses enc_ with my_iv_, Open uses dec_ with other_iv_, so
// the peer must be built with the pairs swapped. The packet number comes from the caller, and
// sealing twice with the same number under one key repeats the GCM nonce, which breaks both
// secrecy and authentication.
class GcmAEAD final : public AEAD {
 public:
  GcmAEAD(NonceForm form, std::unique_ptr<GcmCipher> enc, std::unique_ptr<GcmCipher> dec,
          base::ByteSpan other_iv, base::ByteSpan my_iv)
      : form_(form), enc_(std::move(enc)), dec_(std::move(dec)) {
    // Both copies use the length of my_iv, so the two IVs must be equally long and at most 12
    // bytes; the factory functions check this before calling Build.
    iv_len_ = my_iv.size();
    std::memcpy(my_iv_.data(), my_iv.data(), iv_len_);
    std::memcpy(other_iv_.data(), other_iv.data(), iv_len_);
  }

  size_t Overhead() const override { return enc_->TagLen(); }

  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                        protocol::PacketNumber pn,
                                        base::ByteSpan ad) const override {
    // Room for the tag is needed even when sealing in place: 40 bytes of plaintext with a 12-byte
    // tag need 52.
    size_t need = plaintext.size() + Overhead();
    if (dst.size() < need) return base::Error::New("AEAD: destination too small");
    // The plaintext is moved first so that the cipher can run in place. The buffers may overlap,
    // hence memmove, and an empty plaintext is skipped because its pointer may be null.
    if (dst.data() != plaintext.data() && !plaintext.empty()) {
      std::memmove(dst.data(), plaintext.data(), plaintext.size());
    }
    std::array<uint8_t, 12> nonce = Nonce(my_iv_, pn);
    BASE_RETURN_IF_ERROR(
        enc_->Seal(dst.data(), nonce, base::ByteSpan(dst.data(), plaintext.size()), ad));
    return dst.first(need);
  }

  base::Result<base::ByteSpan> Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                                    protocol::PacketNumber pn, base::ByteSpan ad) const override {
    // Input shorter than a tag fails like a forged packet, and testing it first keeps the
    // subtraction below from wrapping.
    if (ciphertext.size() < Overhead()) return base::Error::New(kGcmAuthFailed);
    size_t body = ciphertext.size() - Overhead();
    if (dst.size() < body) return base::Error::New("AEAD: destination too small");
    std::array<uint8_t, 12> nonce = Nonce(other_iv_, pn);
    const uint8_t* d = dst.data();
    const uint8_t* c = ciphertext.data();
    // With 52 bytes of ciphertext at offset 10, a 12-byte tag and the destination at offset 6,
    // body is 40; 6 < 62 and 10 < 46, so the ranges overlap at different starts. This path writes
    // into the ciphertext buffer, which must therefore be writable.
    bool overlap = body > 0 && d < c + ciphertext.size() && c < d + body;
    if (overlap && d != c) {
      // Partial overlap: decrypt where the ciphertext lies, then move; restores on failure.
      auto in_place = const_cast<uint8_t*>(c);
      BASE_RETURN_IF_ERROR(dec_->Open(in_place, nonce, ciphertext, ad));
      std::memmove(dst.data(), c, body);
      return base::ByteSpan(dst.data(), body);
    }
    BASE_RETURN_IF_ERROR(dec_->Open(dst.data(), nonce, ciphertext, ad));
    return base::ByteSpan(dst.data(), body);
  }

 private:
  std::array<uint8_t, 12> Nonce(const std::array<uint8_t, 12>& iv,
                                protocol::PacketNumber pn) const {
    std::array<uint8_t, 12> n{};
    if (form_ == NonceForm::kPrefixLE) {
      std::memcpy(n.data(), iv.data(), 4);
      // Packet number 7 gives the IV's 4 bytes, then 07 and seven zero bytes.
      for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(pn >> (8 * i));
    } else {
      n = iv;
      // Packet number 0x0102 changes only the end: n[10] is XORed with 01 and n[11] with 02. The
      // first 4 bytes are always the IV's own.
      for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<uint8_t>(pn >> (8 * (7 - i)));
    }
    return n;
  }

  NonceForm form_;
  std::unique_ptr<GcmCipher> enc_;
  std::unique_ptr<GcmCipher> dec_;
  size_t iv_len_ = 0;
  std::array<uint8_t, 12> my_iv_{};
  std::array<uint8_t, 12> other_iv_{};
};

base::Result<std::shared_ptr<const AEAD>> Build(NonceForm form, base::ByteSpan other_key,
                                                base::ByteSpan my_key, base::ByteSpan other_iv,
                                                base::ByteSpan my_iv, size_t tag_len) {
  auto enc = GcmCipher::New(GcmCipher::Direction::kSeal, my_key, 12, tag_len);
  if (!enc.ok()) return enc.error();
  auto dec = GcmCipher::New(GcmCipher::Direction::kOpen, other_key, 12, tag_len);
  if (!dec.ok()) return dec.error();
  return std::shared_ptr<const AEAD>(std::make_shared<GcmAEAD>(
      form, std::move(enc).value(), std::move(dec).value(), other_iv, my_iv));
}

}  // namespace

base::Result<std::shared_ptr<const AEAD>> NewAEADAESGCM12(base::ByteSpan other_key,
                                                          base::ByteSpan my_key,
                                                          base::ByteSpan other_iv,
                                                          base::ByteSpan my_iv) {
  if (other_key.size() != 16 || my_key.size() != 16 || other_iv.size() != 4 || my_iv.size() != 4) {
    return base::Error::New("AES-GCM: expected 16-byte keys and 4-byte IVs");
  }
  return Build(NonceForm::kPrefixLE, other_key, my_key, other_iv, my_iv, 12);
}

base::Result<std::shared_ptr<const AEAD>> NewAEADAESGCM(base::ByteSpan other_key,
                                                        base::ByteSpan my_key,
                                                        base::ByteSpan other_iv,
                                                        base::ByteSpan my_iv) {
  // Key sizes are left to GcmCipher::New, so 16-byte and 32-byte keys both work here.
  if (other_iv.size() != 12 || my_iv.size() != 12) {
    return base::Error::New("AES-GCM: expected 12 byte IVs");
  }
  return Build(NonceForm::kXorBE, other_key, my_key, other_iv, my_iv, 16);
}

}  // namespace quic::crypto
