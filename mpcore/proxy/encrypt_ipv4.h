// EncryptIPv4: the IPv4 address obfuscation. The 4 address bytes are XORed with
// the first 4 bytes of a ChaCha20 keystream (RFC 8439) under key SHA-256(sign), a zero nonce
// and block counter 0. The mask is therefore constant per sign: this is obfuscation that the
// gateway expects, not encryption (kept as the peers speak it). The sign is a credential:
// never log it.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::proxy {

// 4 bytes, or 16 in the IPv4-mapped form; "invalid ipv4 address" otherwise. Its own inverse.
base::Result<std::array<uint8_t, 4>> EncryptIPv4(base::ByteSpan addr, base::ByteSpan sign);
// The 4-byte mask of a sign (the first keystream bytes).
std::array<uint8_t, 4> IPv4Mask(base::ByteSpan sign);

}  // namespace corvane::proxy
