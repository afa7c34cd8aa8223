/*
 * Answers one stream with generated data: collects the fixed-size request, writes pattern pieces
 * until none are left or a write fails, closes, then drains the input.
 */
#include "tools/mpq-gateway/source_stream.h"

#include <algorithm>
#include <vector>

#include "tools/mpq-client/byte_pattern.h"
#include "tools/mpq-client/pattern_ahead.h"

namespace mpq {

void ServeSourceStream(std::shared_ptr<quic::Stream> s, size_t writeSize) {
  uint8_t req[kSourceRequestSize];
  size_t got = 0;
  // A read may bring only part of the request, and bytes that come with an error still count.
  while (got < sizeof req) {
    quic::IOResult r = s->Read(std::span<uint8_t>(req + got, sizeof req - got));
    got += r.n;
    if (r.err) break;
  }
  if (got == sizeof req) {
    uint64_t left = 0;
    uint32_t seed = 0;
    GetSourceRequest(req, left, seed);
    PatternAhead ahead(seed, left, writeSize);
    for (std::span<const uint8_t> piece = ahead.Next(); !piece.empty(); piece = ahead.Next()) {
      if (s->Write(piece).err) break;
    }
  }
  (void)s->Close();
  // The stream ends once the client's side is finished too.
  uint8_t sink[4096];
  while (!s->Read(sink).err) {
  }
}

}  // namespace mpq
