// HKDF with SHA-256 (RFC 5869), extract and expand in one call; and TLS 1.3's
// HKDF-Expand-Label (RFC 8446 section 7.1) for keys derived from a TLS exporter.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

// `length` bytes of output keying material; fails only for a length above 255 * 32.
base::Result<base::Bytes> HkdfSha256(base::ByteSpan ikm, base::ByteSpan salt, base::ByteSpan info,
                                     size_t length);

// HKDF-Expand-Label with an empty context; `hash_len` 32 (SHA-256) or 48 (SHA-384).
base::Result<base::Bytes> HkdfExpandLabel(base::ByteSpan secret, const std::string& label,
                                          size_t length, size_t hash_len);

}  // namespace quic::crypto
