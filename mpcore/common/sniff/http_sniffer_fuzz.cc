// Any bytes as the start of an HTTP request: never reads out of bounds; a found host is
// lower case and never empty. Half the inputs start with a request line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mpcore/common/sniff/sniff_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string m(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) m = "GET / HTTP/1.1\r\nHost:" + m;
  auto h = corvane::sniff::SniffHTTP(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  if (h.ok()) {
    if (h->host.empty()) std::abort();
    for (char c : h->host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
