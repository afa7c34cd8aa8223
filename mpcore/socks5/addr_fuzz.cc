// Feeds arbitrary bytes to the address and UDP header decoders and checks what they accept
// encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "mpcore/socks5/addr.h"
#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/udp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::socks5;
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
