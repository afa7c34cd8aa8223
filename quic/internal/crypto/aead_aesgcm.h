// AES-GCM with 16-byte tags: the 1-RTT keys of the TLS-based handshake. Nonce = the 12-byte IV
// XOR (4 zero bytes followed by the packet number as 64-bit big-endian).
#pragma once

#include <memory>

#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

// IVs must be 12 bytes; a 16-byte key gives AES-128, a 32-byte key AES-256.
base::Result<std::shared_ptr<const AEAD>> NewAEADAESGCM(base::ByteSpan other_key,
                                                        base::ByteSpan my_key,
                                                        base::ByteSpan other_iv,
                                                        base::ByteSpan my_iv);

}  // namespace quic::crypto
