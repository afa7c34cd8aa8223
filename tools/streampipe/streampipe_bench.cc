// Goodput of the whole stream machinery on one core with no loss: writes, framer, packer with
// AES-GCM, unpacker, sorter and reads (no hashing).
#include <benchmark/benchmark.h>

#include "tools/streampipe/stream_pipe.h"

namespace {

void BM_StreamPipeGoodput(benchmark::State& state) {
  streampipe::Options o;
  o.bytes = 64ull << 20;
  o.streams = static_cast<int>(state.range(0));
  o.hash = false;
  uint64_t bytes = 0, packets = 0;
  for (auto _ : state) {
    base::Result<streampipe::Figures> f = streampipe::Run(o);
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    bytes += f->bytesOut;
    packets += f->packets;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamPipeGoodput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
