// AES-128-GCM with 12-byte tags: the secure and forward-secure keys of the crypto handshake.
// Nonce = 4-byte IV followed by the packet number as 64-bit little-endian.
#pragma once

#include <memory>

#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

// Keys must be 16 bytes and IVs 4 bytes. Sealing uses my key and IV, opening the other ones.
base::Result<std::shared_ptr<const AEAD>> NewAEADAESGCM12(base::ByteSpan other_key,
                                                          base::ByteSpan my_key,
                                                          base::ByteSpan other_iv,
                                                          base::ByteSpan my_iv);

}  // namespace quic::crypto
