// Costs of the packet buffer pool when threads take and give back at once: each thread on its
// own, and buffers taken on one thread and given back on another, as a socket reader and the
// loop (or the packer and a path writer) do.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/chan.h"
#include "quic/packet_buffer.h"

namespace quic {
namespace {

// Every thread takes a buffer and gives it back.
void BM_PacketBufferTakePut(benchmark::State& state) {
  for (auto _ : state) {
    base::Bytes b = TakeFullPacketBuffer();
    benchmark::DoNotOptimize(b.data());
    PutPacketBuffer(std::move(b));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketBufferTakePut)->ThreadRange(1, 4)->UseRealTime();

// One thread takes buffers and hands them over in groups of 16, as a read batch goes to the
// loop; another gives them back one by one. The hand-over costs one lock per group.
void BM_PacketBufferHandOver(benchmark::State& state) {
  constexpr size_t kGroup = 16;
  base::Chan<std::vector<base::Bytes>> q(8);
  std::thread giver([&] {
    while (auto group = q.Recv()) {
      for (auto& b : *group) PutPacketBuffer(std::move(b));
    }
  });
  for (auto _ : state) {
    std::vector<base::Bytes> group;
    group.reserve(kGroup);
    for (size_t i = 0; i < kGroup; ++i) group.push_back(TakeFullPacketBuffer());
    q.Send(std::move(group));
  }
  q.Close();
  giver.join();
  state.SetItemsProcessed(state.iterations() * kGroup);
}
BENCHMARK(BM_PacketBufferHandOver)->UseRealTime();

}  // namespace
}  // namespace quic
