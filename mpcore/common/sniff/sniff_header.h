// Passive parsers of the first bytes of a flow: the host of an HTTP/1 request or of a TLS
// ClientHello, and the question and addresses of a DNS reply. They only read; nothing in the
// data is changed or kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane::sniff {

inline constexpr uint8_t SniffVersionHTTP1 = 1;
inline constexpr uint8_t SniffVersionHTTP2 = 2;
inline constexpr uint8_t SniffVersionTLS = 22;

struct SniffHeader {
  uint8_t version = 0;
  std::string host;

  // "http1", "http2", "https" or "unknown".
  std::string_view Protocol() const;
  const std::string& Domain() const { return host; }
};

// The package's fixed errors (compare with Same).
const base::Error& ErrNotHTTPMethod();   // "not an HTTP method"
const base::Error& ErrNoClue();          // "not enough data to sniff"
const base::Error& ErrUnknownContent();  // "unknown content"
const base::Error& ErrNotTLSHeader();    // "not TLS header"
const base::Error& ErrNotClientHello();  // "not client hello"

base::Result<SniffHeader> SniffHTTP(base::ByteSpan data);
base::Result<SniffHeader> SniffTLS(base::ByteSpan data);
// HTTP, then TLS; ErrUnknownContent when neither fits.
base::Result<SniffHeader> SniffTCP(base::ByteSpan data);

}  // namespace corvane::sniff
