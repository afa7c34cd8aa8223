/*
 * Names the sniffed protocols, defines the shared errors and tries the TCP sniffers in turn.
 */
#include "mpcore/common/sniff/sniff_header.h"

namespace corvane::sniff {

std::string_view SniffHeader::Protocol() const {
  switch (version) {
    case SniffVersionHTTP1:
      return "http1";
    case SniffVersionHTTP2:
      return "http2";
    case SniffVersionTLS:
      return "https";
    // Also covers version 0, the value of a header that no sniffer has filled.
    default:
      return "unknown";
  }
}

#define CORVANE_SNIFF_ERROR(Name, text) \
  const base::Error& Name() { return BASE_SHARED_ERROR(base::Error::New(text)); }
CORVANE_SNIFF_ERROR(ErrNotHTTPMethod, "not an HTTP method")
CORVANE_SNIFF_ERROR(ErrNoClue, "not enough data to sniff")
CORVANE_SNIFF_ERROR(ErrUnknownContent, "unknown content")
CORVANE_SNIFF_ERROR(ErrNotTLSHeader, "not TLS header")
CORVANE_SNIFF_ERROR(ErrNotClientHello, "not client hello")
#undef CORVANE_SNIFF_ERROR

base::Result<SniffHeader> SniffTCP(base::ByteSpan data) {
  // Any HTTP failure, even too little data, moves on to TLS; both sniffers' own errors are
  // dropped, so callers see just ErrUnknownContent.
  if (auto h = SniffHTTP(data); h.ok()) return h;
  if (auto h = SniffTLS(data); h.ok()) return h;
  return ErrUnknownContent();
}

}  // namespace corvane::sniff
