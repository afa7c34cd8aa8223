#include "tools/mpq-gateway/source_stream.h"

#include <algorithm>
#include <vector>

#include "tools/mpq-client/byte_pattern.h"

namespace mpq {

void ServeSourceStream(std::shared_ptr<quic::Stream> s, size_t writeSize) {
  uint8_t req[kSourceRequestSize];
  size_t got = 0;
  while (got < sizeof req) {
    quic::IOResult r = s->Read(std::span<uint8_t>(req + got, sizeof req - got));
    got += r.n;
    if (r.err) break;
  }
  if (got == sizeof req) {
    uint64_t left = 0;
    uint32_t seed = 0;
    GetSourceRequest(req, left, seed);
    BytePattern pattern(seed);
    std::vector<uint8_t> buf(writeSize);
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      pattern.Fill(buf.data(), n);
      if (s->Write(std::span<const uint8_t>(buf.data(), n)).err) break;
      left -= n;
    }
  }
  (void)s->Close();
  // The stream ends once the client's side is finished too.
  uint8_t sink[4096];
  while (!s->Read(sink).err) {
  }
}

}  // namespace mpq
