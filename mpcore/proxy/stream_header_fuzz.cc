// Feeds arbitrary bytes to the gateway-side stream header reader: it must never read past the
// data, and what it accepts must be a header whose rewritten form reads back the same.
#include <cstdint>
#include <cstdlib>

#include "mpcore/proxy/stream_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::proxy;
  SetBlockPrivateAddr(size % 2 == 0);
  SpanFieldReader r(base::ByteSpan(data, size));
  auto h = ReadStreamHeader(r);
  if (!h.ok()) {
    if (h.error().Text().empty()) std::abort();
    return 0;
  }
  if (r.Consumed() > size || r.Consumed() < kHeaderLenIPv4) std::abort();
  auto again = BuildStreamHeader(h->command, h->target);
  if (!again.ok()) std::abort();
  SpanFieldReader r2(*again);
  auto back = ReadStreamHeader(r2);
  if (!back.ok() || back->command != h->command || !back->target.Equal(h->target)) std::abort();
  return 0;
}
