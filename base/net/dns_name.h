// The one walker over a DNS name on the wire, for every reader of DNS messages: labels of up to
// 63 bytes ended by a zero byte or by a two-byte compression pointer, at most 255 bytes, never
// past the message. The label types 0x40 and 0x80 are refused.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace base::net {

// The position just behind the name that starts at m[pos] (behind its pointer, when it ends in
// one), or the reason the name is malformed.
Result<size_t> SkipDNSName(ByteSpan m, size_t pos);

}  // namespace base::net
