/*
 * Times channel calls on one thread, a round trip between two threads and a Select over ready
 * channels, and measures the heap taken by idle channels.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"

namespace base {
namespace {

void BM_TrySendTryRecv(benchmark::State& state) {
  Chan<int> ch(1024);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

// One value across two threads and back, per iteration.
void BM_PingPong(benchmark::State& state) {
  // 0 makes both channels hand-overs; 1 gives each a one-value buffer.
  const size_t capacity = static_cast<size_t>(state.range(0));
  Chan<int> ping(capacity), pong(capacity);
  Task echo("echo", [&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  // Makes the echo task's Recv return empty, which ends its loop; otherwise it would go on waiting
  // for a value.
  ping.Close();
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->UseRealTime();

void BM_SelectThreeReady(benchmark::State& state) {
  Chan<int> a(1), b(1), c(1);
  a.TrySend(1);
  b.TrySend(1);
  c.TrySend(1);
  Select sel;
  sel.Add(a);
  sel.Add(b);
  sel.Add(c);
  // The loop receives nothing, so all three channels stay ready and Wait need not block.
  for (auto _ : state) benchmark::DoNotOptimize(sel.Wait());
}
BENCHMARK(BM_SelectThreeReady);

// What a channel that never carries a value costs: sessions create two per stream.
void BM_IdleOneSlotChannels(benchmark::State& state) {
  constexpr size_t kChannels = 10000;
  double perChannel = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Chan<bool>>> chans;
    chans.reserve(kChannels);
    // Read after the reserve, so the vector's own storage is left out of the figure.
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < kChannels; ++i) chans.push_back(std::make_unique<Chan<bool>>(1));
    perChannel = static_cast<double>(mallinfo2().uordblks - before) / kChannels;
  }
  state.counters["heap_bytes_per_channel"] = perChannel;
}
BENCHMARK(BM_IdleOneSlotChannels)->Iterations(3);

}  // namespace
}  // namespace base
