// Feeds arbitrary bytes as one datagram-flow message and as a stream to the framed-UDP readers:
// no read past the data, and what is accepted re-frames to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/proxy_test_conns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::proxy;
  static base::ManualClock clock;
  SetBlockPrivateAddr(size % 2 == 1);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  // One message.
  {
    auto in = std::make_unique<testing::RecordingConn>(true);
    in->Feed(base::Bytes(data, data + size));
    FramedPacketConn pc(std::move(in), kConnTypeDatagram, clock);
    base::net::UDPAddr from;
    auto n = pc.ReadFrom(buf.data(), buf.size(), from);
    if (n.ok()) {
      if (*n > size) std::abort();
      base::Bytes again;
      auto v4 = from.ip.To4();
      base::ByteSpan addr =
          size > 0 && data[0] == 1 ? base::ByteSpan(v4->data(), 4) : from.ip.Bytes();
      if (AppendUDPFrame(again, addr, from.port, base::ByteSpan(buf.data(), *n))) std::abort();
      if (again.size() > size) std::abort();
      // The line end is not examined: take the input's two bytes there.
      size_t crlfAt = 1 + addr.size() + 4;
      again[crlfAt] = data[crlfAt];
      again[crlfAt + 1] = data[crlfAt + 1];
      if (std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    } else if (n.error().Text().empty() && !n.error().IsEOF()) {
      std::abort();
    }
  }
  // A stream: read frames until an error.
  {
    auto in = std::make_unique<testing::RecordingConn>(false);
    for (size_t at = 0; at < size; at += 7) {
      in->Feed(base::Bytes(data + at, data + std::min(size, at + 7)));
    }
    FramedPacketConn pc(std::move(in), kConnTypeStream, clock);
    base::net::UDPAddr from;
    size_t total = 0;
    for (;;) {
      auto n = pc.ReadFrom(buf.data(), buf.size(), from);
      if (!n.ok()) break;
      total += *n + (from.ip.Len() == 16 && !from.ip.Is4() ? 23 : 11);
      if (total > size + 12) std::abort();
    }
  }
  return 0;
}
