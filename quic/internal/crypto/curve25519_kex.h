// The "C255" key exchange: X25519 with an explicitly clamped secret.
#pragma once

#include <array>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  // The 32-byte shared secret with the peer's public value.
  virtual base::Result<base::Bytes> CalculateSharedKey(base::ByteSpan peer) const = 0;
  virtual base::ByteSpan PublicKey() const = 0;
};

// A fresh key pair from the secure random source.
base::Result<std::shared_ptr<const KeyExchange>> NewCurve25519KEX();
// A key pair from a given 32-byte secret (clamped here); for tests and fixed configurations.
base::Result<std::shared_ptr<const KeyExchange>> NewCurve25519KEXFromSecret(base::ByteSpan secret);

}  // namespace quic::crypto
