// Any bytes as the start of a TLS stream: never reads out of bounds; a found name never ends
// with a dot. Half the inputs get a handshake record header that fits the data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpcore/common/sniff/sniff_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> m(data, data + size);
  if (m.size() >= 5 && (m[0] & 1)) {
    m[0] = 22;
    m[1] = 3;
    m[3] = static_cast<uint8_t>((m.size() - 5) >> 8);
    m[4] = static_cast<uint8_t>(m.size() - 5);
  }
  auto h = corvane::sniff::SniffTLS(m);
  if (h.ok() && !h->host.empty() && h->host.back() == '.') std::abort();
  (void)corvane::sniff::SniffTCP(m);
  return 0;
}
