/*
 * Steps over a DNS name by its length bytes alone, without reading label text or following a
 * pointer.
 */
#include "base/net/dns_name.h"

namespace base::net {

Result<size_t> SkipDNSName(ByteSpan m, size_t pos) {
  constexpr size_t kMaxDNSName = 255;
  size_t wire = 0;
  for (;;) {
    if (pos >= m.size()) return Error::New("name runs past the end of the message");
    const uint8_t b = m[pos];
    if (b == 0) return pos + 1;
    if ((b & 0xC0) == 0xC0) {
      if (pos + 2 > m.size()) return Error::New("pointer runs past the end of the message");
      return pos + 2;
    }
    if ((b & 0xC0) != 0) return Error::New("label type is not supported");
    wire += 1 + b;
    if (wire > kMaxDNSName) return Error::New("name is longer than 255 bytes");
    // The length byte counts too: "\x03www" moves pos by 4. A label cut short is caught on the
    // next turn.
    pos += 1 + b;
  }
}

}  // namespace base::net
