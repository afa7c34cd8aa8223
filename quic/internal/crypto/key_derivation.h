// Packet keys of the crypto handshake: HKDF-SHA256 over the Diffie-Hellman secret, and the
// diversification of the server's initial key with the nonce from its packet headers.
#pragma once

#include <functional>
#include <memory>

#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

// The replaceable derivation the crypto setups hold (see DeriveQuicCryptoAESKeys).
using QuicCryptoKeyDerivationFunction = std::function<base::Result<std::shared_ptr<const AEAD>>(
    bool forward_secure, base::ByteSpan shared_secret, base::ByteSpan nonces,
    protocol::ConnectionID conn_id, base::ByteSpan chlo, base::ByteSpan scfg, base::ByteSpan cert,
    base::ByteSpan div_nonce, protocol::Perspective perspective)>;

// `nonces` = client nonce followed by the server nonce (possibly empty); `chlo` the client hello
// as sent, `scfg` the server configuration as received, `cert` the leaf's DER bytes;
// `div_nonce` (32 bytes) is used only when `forward_secure` is false. The AEAD is for
// `perspective`, the side that uses it.
base::Result<std::shared_ptr<const AEAD>> DeriveQuicCryptoAESKeys(
    bool forward_secure, base::ByteSpan shared_secret, base::ByteSpan nonces,
    protocol::ConnectionID conn_id, base::ByteSpan chlo, base::ByteSpan scfg, base::ByteSpan cert,
    base::ByteSpan div_nonce, protocol::Perspective perspective);

struct DerivedKeys {
  base::Bytes other_key, my_key, other_iv, my_iv;
};

// The key expansion itself; `swap` is true for the client side.
base::Result<DerivedKeys> deriveKeys(bool forward_secure, base::ByteSpan shared_secret,
                                     base::ByteSpan nonces, protocol::ConnectionID conn_id,
                                     base::ByteSpan chlo, base::ByteSpan scfg, base::ByteSpan cert,
                                     base::ByteSpan div_nonce, size_t key_len, bool swap);

// Replaces `key` and `iv` with their diversified forms.
base::Error diversify(base::Bytes& key, base::Bytes& iv, base::ByteSpan div_nonce);

}  // namespace quic::crypto
