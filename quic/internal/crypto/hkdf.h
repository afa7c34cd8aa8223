// HKDF with SHA-256 (RFC 5869), extract and expand in one call.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

// `length` bytes of output keying material; fails only for a length above 255 * 32.
base::Result<base::Bytes> HkdfSha256(base::ByteSpan ikm, base::ByteSpan salt, base::ByteSpan info,
                                     size_t length);

}  // namespace quic::crypto
