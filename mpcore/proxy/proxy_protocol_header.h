// The PROXY protocol version 2 header a target behind the gateway reads before the client's
// bytes, so that it learns the client's real address rather than the gateway's.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"

namespace corvane::proxy {

// Command PROXY, TCP over IPv4: `src` the client's real address, `dst` the target (28 bytes).
// Either given as IPv4-mapped IPv6 is written as IPv4. A missing (or unspecified) source, or an
// address that is not IPv4, is an error: a header that named the wrong client would be worse
// than none.
base::Result<base::Bytes> ProxyProtocolV2Header(const base::net::UDPAddr& src,
                                                const base::net::UDPAddr& dst);

}  // namespace corvane::proxy
