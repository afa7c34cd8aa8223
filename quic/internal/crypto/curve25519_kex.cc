/*
 * Makes X25519 key pairs and derives shared secrets from them through OpenSSL's EVP interface. A
 * random or given secret is clamped, turned into an EVP key, and stored with the public value read
 * back from that key; the object is not changed afterwards. Local copies of the secret are wiped
 * once the key has been made.
 */
#include "quic/internal/crypto/curve25519_kex.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace quic::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

class Curve25519KEX final : public KeyExchange {
 public:
  Curve25519KEX(Pkey key, const std::array<uint8_t, 32>& pub) : key_(std::move(key)), pub_(pub) {}

  base::Result<base::Bytes> CalculateSharedKey(base::ByteSpan peer) const override {
    if (peer.size() != 32) return base::Error::New("Curve25519: expected public key of 32 byte");
    Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
    if (!peer_key) return base::Error::New("Curve25519: invalid public key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    base::Bytes out(32);
    // len is the buffer size going in and the written size coming out, hence the check against 32
    // after the derivation.
    size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
      // Low-order peer values give an all-zero secret, which the library refuses.
      return base::Error::New("Curve25519: could not compute shared key");
    }
    return out;
  }

  base::ByteSpan PublicKey() const override { return pub_; }

 private:
  Pkey key_;
  std::array<uint8_t, 32> pub_;
};

}  // namespace

base::Result<std::shared_ptr<const KeyExchange>> NewCurve25519KEXFromSecret(base::ByteSpan secret) {
  if (secret.size() != 32) return base::Error::New("Curve25519: expected secret of 32 byte");
  std::array<uint8_t, 32> s;
  std::memcpy(s.data(), secret.data(), 32);
  // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor. The last
  // byte has its top bit cleared and the next one set, so 0x80 becomes 0x00 and then 0x40.
  s[0] &= 0xF8;
  s[31] &= 0x7F;
  s[31] |= 0x40;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.data(), s.size()));
  // Wiped before the null check, so that a failed key creation leaves no copy here either.
  OPENSSL_cleanse(s.data(), s.size());
  if (!key) return base::Error::New("Curve25519: could not create private key");
  std::array<uint8_t, 32> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return base::Error::New("Curve25519: could not create private key");
  }
  return std::shared_ptr<const KeyExchange>(std::make_shared<Curve25519KEX>(std::move(key), pub));
}

base::Result<std::shared_ptr<const KeyExchange>> NewCurve25519KEX() {
  std::array<uint8_t, 32> s;
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    return base::Error::New("Curve25519: could not create private key");
  }
  auto r = NewCurve25519KEXFromSecret(s);
  // The callee wiped its own clamped copy; this is the unclamped original.
  OPENSSL_cleanse(s.data(), s.size());
  return r;
}

}  // namespace quic::crypto
