// Fragmenting and reassembling messages through one flow pair on one core: Write, the send
// queue, the peer flow's sorter and reassembly, Read. Prints messages per second and heap
// allocations per message (counted by replacing the global operator new in this program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flow.h"
#include "quic/test_tools/heap_count.h"

namespace quic {
namespace {

void BM_DatagramFragmentReassemble(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  base::ManualClock clock;
  test_tools::FakeDatagramSession tx, rx;
  DatagramFlowImpl sender(tx, 1, clock, {});
  DatagramFlowImpl receiver(rx, 1, clock, {});
  std::vector<uint8_t> msg(size, 0x5a), out(size);
  uint64_t messages = 0;
  const uint64_t allocs0 = test_tools::HeapAllocations();
  for (auto _ : state) {
    sender.Write(msg);
    while (DatagramFramePtr f = tx.Queue().Get()) {
      (void)receiver.AddDatagramFlowFrame(std::move(*f), {}, 0);
    }
    benchmark::DoNotOptimize(receiver.Read(out).n);
    ++messages;
    // The session's clean-up every so often keeps the 2 s window's bookkeeping small.
    if (messages % 4096 == 0) {
      clock.Advance(base::Duration::Seconds(3));
      receiver.DropExpiredReassemblies(clock.Now());
    }
  }
  const double allocs = static_cast<double>(test_tools::HeapAllocations() - allocs0);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["allocs_per_msg"] = allocs / static_cast<double>(messages);
  state.SetBytesProcessed(static_cast<int64_t>(messages * size));
}
BENCHMARK(BM_DatagramFragmentReassemble)->Arg(1200)->Arg(65536);

}  // namespace
}  // namespace quic
