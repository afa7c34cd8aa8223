// Random frame sequences into the sorter, read at random moments, with runs of many short
// frames in packet-sized buffers (enough to reach the gap limit from a short input). Whatever
// arrives, the gaps stay sorted and disjoint, stored frames never overlap, short frames behind
// a hole cost at most about twice their bytes, and the reader gets a gap-free run of the
// stream's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/stream_frame_sorter.h"

namespace {
uint8_t ByteAt(uint64_t off) { return static_cast<uint8_t>(off * 131 + 7); }

void CheckSorterFuzz(const quic::StreamFrameSorter& s) {
  const auto& gaps = s.Gaps();
  for (size_t k = 0; k < gaps.size(); ++k) {
    if (gaps[k].Start >= gaps[k].End) std::abort();
    if (k > 0 && gaps[k - 1].End >= gaps[k].Start) std::abort();
  }
  uint64_t end = 0, bytes = 0;
  size_t frames = 0;
  bool first = true;
  for (const auto& [off, len] : s.StoredFrames()) {
    if (!first && off < end) std::abort();
    first = false;
    end = off + len;
    bytes += len;
    ++frames;
  }
  // Packet-sized buffers of frames a kilobyte or longer, twice the bytes for joined runs.
  if (s.HeldBytes() > 2 * bytes + frames * quic::protocol::PacketBufferBytes) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::StreamFrameSorter s;
  uint64_t read = 0;
  bool eof = false;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t op = data[i];
    if (op % 4 == 1 && (op & 0x20)) {
      // A run of short frames: count, length, stride, start.
      const size_t count = 1 + data[i + 1] * 16u, len = 1 + data[i + 2] % 32;
      const uint64_t stride = len + data[i + 3] % 3, start = read + 1 + data[i + 4];
      for (size_t k = 0; k < count; ++k) {
        quic::wire::StreamFrame f;
        f.Offset = start + k * stride;
        f.Data.reserve(quic::protocol::PacketBufferBytes);
        for (size_t b = 0; b < len; ++b) f.Data.push_back(ByteAt(f.Offset + b));
        base::Error e = s.Push(std::move(f));
        // The session ends there, as it would; the gap list has kept the change.
        if (e.Same(quic::ErrTooManyGaps())) return 0;
        if (!e.ok()) break;
      }
      CheckSorterFuzz(s);
      continue;
    }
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
    if (s.Push(std::move(f)).Same(quic::ErrTooManyGaps())) return 0;
    CheckSorterFuzz(s);
  }
  return 0;
}
