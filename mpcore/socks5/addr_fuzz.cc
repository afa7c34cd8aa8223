// Feeds arbitrary bytes to the address and UDP header decoders and checks what they accept
// encodes back to the same bytes. A leading 0xff byte repeats the rest up to the size the next
// two bytes give (a UDP datagram at most), so short inputs become datagrams of thousands of
// nested headers, peeled one level at a time as a chain of relays would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mpcore/socks5/addr.h"
#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/udp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::socks5;
  std::vector<uint8_t> grown;
  if (size > 3 && data[0] == 0xff) {
    const size_t want = std::min<size_t>((size_t{data[1]} << 8 | data[2]) * 4, 65507);
    while (grown.size() < want) grown.insert(grown.end(), data + 3, data + size);
    grown.resize(want);
    base::ByteSpan level(grown);
    for (auto q = DecodeUDPPacket(level); q.ok(); q = DecodeUDPPacket(level)) {
      if (q->payload.size() >= level.size()) std::abort();  // each level must shrink
      level = q->payload;
    }
    data = grown.data();
    size = grown.size();
  }
  base::ByteSpan in(data, size);
  auto p = DecodeUDPPacket(in);
  if (p.ok()) {
    auto d = EncodeUDPPacket(p->addr, p->payload);
    if (!d.ok() || d->size() != size || !std::equal(d->begin(), d->end(), data)) std::abort();
  }
  SpanReader r(in);
  uint8_t buf[kMaxAddrLen];
  auto a = ReadAddr(r, buf);
  auto s = SplitAddr(in);
  if (a.ok() != s.has_value() || (a.ok() && !(*a == *s))) std::abort();
  if (s && s->Type() != kAtypDomain) {
    auto back = ParseAddr(s->String());
    if (!back || (s->Type() == kAtypIPv4 && !(*back == *s))) std::abort();
  }
  return 0;
}
