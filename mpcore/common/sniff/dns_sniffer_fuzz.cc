// Any bytes as a DNS reply: never reads out of bounds, and every address is 4 or 16 bytes.
// Half the inputs get a valid reply header so the name and record walks are reached.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpcore/common/sniff/dns_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> m(data, data + size);
  if (m.size() >= 12 && (m[0] & 1)) {
    m[2] |= 0x80;
    m[3] &= 0xf0;
    m[4] = 0;
    m[5] = 1;
    m[6] = 0;
  }
  auto r = corvane::sniff::SniffDNSReply(m);
  if (r.ok()) {
    for (const auto& a : r->addresses) {
      if (a.size() != 4 && a.size() != 16) std::abort();
    }
    if (r->name.size() > 255) std::abort();
  }
  return 0;
}
