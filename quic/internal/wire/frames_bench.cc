// Parse and write figures for a full packet of STREAM frames and for an ACK frame with 100
// ranges, with the heap allocations each frame costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/clock.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/test_tools/heap_count_install.h"

namespace {

using namespace quic;        // NOLINT
using namespace quic::wire;  // NOLINT

constexpr size_t kPacket = protocol::PacketSizeLimit;
constexpr size_t kFramesPerPacket = 10;

// Ten STREAM frames with explicit lengths filling exactly one 1350-byte packet.
std::vector<std::unique_ptr<StreamFrame>> StreamPacketFrames() {
  std::vector<std::unique_ptr<StreamFrame>> frames;
  size_t left = kPacket;
  for (size_t i = 0; i < kFramesPerPacket; ++i) {
    auto f = GetStreamFrame();
    // IDs run from 5 to 23 and offsets from 65536 to 74536, so each ID fits in one byte and each
    // offset needs three.
    f->StreamID = static_cast<protocol::StreamID>(5 + 2 * i);
    f->Offset = 0x10000 + 1000 * i;
    f->DataLenPresent = true;
    // MinLength of a STREAM frame leaves the data out, so this is the header alone. The fields are
    // set first because the length is taken from the frame as it stands.
    size_t header = *f->MinLength(39);
    // Each frame gets 1350 / 10 = 135 bytes, header included. The last one takes whatever is left,
    // so the packet would still be filled exactly if the limit were not a multiple of ten.
    size_t data = i + 1 == kFramesPerPacket ? left - header : kPacket / kFramesPerPacket - header;
    f->Data.assign(data, static_cast<uint8_t>(i));
    left -= header + data;
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_WriteStreamPacket(benchmark::State& state) {
  auto frames = StreamPacketFrames();
  base::Bytes packet;
  // Reserved before timing, and clear() keeps the capacity, so growth of the output buffer is not
  // charged to the frames.
  packet.reserve(protocol::PacketBufferBytes);
  long allocs = 0;
  for (auto _ : state) {
    packet.clear();
    // The counter is read right around the writes, and only the difference is added up, so
    // allocations made elsewhere by the benchmark stay out.
    long before = test_tools::HeapAllocations();
    for (auto& f : frames) benchmark::DoNotOptimize(f->Write(packet, 39));
    allocs += test_tools::HeapAllocations() - before;
    benchmark::DoNotOptimize(packet.data());
  }
  // Each iteration clears the packet first, so after the loop it holds the output of the last one
  // alone.
  if (packet.size() != kPacket) state.SkipWithError("packet is not full");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kFramesPerPacket);
}
BENCHMARK(BM_WriteStreamPacket);

void BM_ParseStreamPacket(benchmark::State& state) {
  auto frames = StreamPacketFrames();
  base::Bytes packet;
  for (auto& f : frames) (void)f->Write(packet, 39);
  // Parsed into pooled frames, as a receiver that recycles them would.
  std::vector<std::unique_ptr<StreamFrame>> into;
  for (size_t i = 0; i < kFramesPerPacket; ++i) into.push_back(GetStreamFrame());
  long allocs = 0;
  for (auto _ : state) {
    // A new reader for each iteration starts again at the front of the same packet.
    base::ByteReader r(packet);
    long before = test_tools::HeapAllocations();
    // The index bound keeps into[i] in range whatever the reader still holds.
    for (size_t i = 0; r.Len() > 0 && i < kFramesPerPacket; ++i) {
      benchmark::DoNotOptimize(ParseStreamFrameInto(r, 39, *into[i]));
    }
    allocs += test_tools::HeapAllocations() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kFramesPerPacket);
}
BENCHMARK(BM_ParseStreamPacket);

void BM_ParseStreamPacketFresh(benchmark::State& state) {
  auto frames = StreamPacketFrames();
  base::Bytes packet;
  for (auto& f : frames) (void)f->Write(packet, 39);
  long allocs = 0;
  for (auto _ : state) {
    base::ByteReader r(packet);
    long before = test_tools::HeapAllocations();
    for (size_t i = 0; r.Len() > 0 && i < kFramesPerPacket; ++i) {
      // The result dies at the end of each pass, so no frame is carried over to the next parse as
      // in BM_ParseStreamPacket.
      auto f = ParseStreamFrame(r, 39);
      benchmark::DoNotOptimize(f);
    }
    allocs += test_tools::HeapAllocations() - before;
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kFramesPerPacket);
}
BENCHMARK(BM_ParseStreamPacketFresh);

AckFrame Ack100() {
  AckFrame f;
  protocol::PacketNumber top = 100000;
  for (int i = 0; i < 100; ++i) {
    // Ranges go from the highest down, ten packets each. The step of 13 to 19 leaves gaps of 3 to
    // 9 packets: 99991-100000 is followed by 99978-99987, with 99988-99990 missing. The last range
    // starts at 98410.
    f.AckRanges.push_back({top - 9, top});
    top -= 10 + 3 + i % 7;
  }
  f.LargestAcked = f.AckRanges.front().Last;
  f.LowestAcked = f.AckRanges.back().First;
  return f;
}

void BM_WriteAck100(benchmark::State& state) {
  AckFrame f = Ack100();
  base::ManualClock clock;
  f.clock = &clock;
  // Nothing advances the manual clock, so the ACK delay stays zero and each iteration encodes the
  // same values.
  f.PacketReceivedTime = clock.Now();
  base::Bytes b;
  b.reserve(protocol::PacketBufferBytes);
  long allocs = 0;
  for (auto _ : state) {
    b.clear();
    long before = test_tools::HeapAllocations();
    benchmark::DoNotOptimize(f.Write(b, 39));
    allocs += test_tools::HeapAllocations() - before;
  }
  state.counters["bytes"] = static_cast<double>(b.size());
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteAck100);

void BM_ParseAck100(benchmark::State& state) {
  AckFrame f = Ack100();
  f.PacketReceivedTime = base::SystemClock().Now();
  base::Bytes b;
  (void)f.Write(b, 39);
  long allocs = 0;
  for (auto _ : state) {
    base::ByteReader r(b);
    long before = test_tools::HeapAllocations();
    auto p = ParseAckFrame(r, 39);
    allocs += test_tools::HeapAllocations() - before;
    // Checked after the count is taken, so reporting a failure adds nothing to the figure.
    if (!p.ok() || p->AckRanges.size() != 100) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p);
  }
  // One: the range list of the record itself.
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAck100);

}  // namespace
