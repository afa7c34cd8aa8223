// Random frame sequences into the sorter, read at random moments. Whatever arrives, the gaps
// stay sorted and disjoint and the reader gets a gap-free run of the stream's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/stream_frame_sorter.h"

namespace {
uint8_t ByteAt(uint64_t off) { return static_cast<uint8_t>(off * 131 + 7); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::StreamFrameSorter s;
  uint64_t read = 0;
  bool eof = false;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t op = data[i];
    if (op % 4 == 0) {
      while (!eof) {
        quic::wire::StreamFrame* h = s.Head();
        if (h == nullptr) break;
        if (h->Offset != read) std::abort();
        auto f = s.Pop();
        if (!f) std::abort();
        for (uint8_t b : f->Data) {
          if (b != ByteAt(read++)) std::abort();
        }
        eof = f->FinBit;
      }
      continue;
    }
    quic::wire::StreamFrame f;
    // Mostly small offsets so frames meet; now and then one near the top of the range.
    uint64_t off = data[i + 1] | (uint64_t{data[i + 2]} << 8);
    if (op == 0xff) off = ~uint64_t{0} - (off & 0xff);
    const size_t len = data[i + 3] % 64 + (data[i + 4] & 0x80 ? 0 : data[i + 4]);
    f.Offset = off;
    f.FinBit = op & 0x10;
    for (size_t k = 0; k < len; ++k) f.Data.push_back(ByteAt(off + k));
    (void)s.Push(std::move(f));
    const auto& gaps = s.Gaps();
    for (size_t k = 0; k < gaps.size(); ++k) {
      if (gaps[k].Start >= gaps[k].End) std::abort();
      if (k > 0 && gaps[k - 1].End >= gaps[k].Start) std::abort();
    }
  }
  return 0;
}
