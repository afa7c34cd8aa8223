// The cost of the dump texts and of a path's sample, which the loop pays at every debug tick
// and every sample period.
#include <benchmark/benchmark.h>

#include "quic/debug_dumps.h"
#include "quic/stats_sample.h"

namespace quic {
namespace {

PathDebugFacts Facts() {
  PathDebugFacts f;
  f.pathID = 1;
  f.ifName = "eth1";
  f.conn = "10.0.0.2:40000-192.0.2.1:443";
  f.congestionInfo = "cubic cwnd:32000";
  f.sent.Packets = 1200;
  f.sent.Traffics = 1500000;
  f.receivedPackets = 800;
  f.rtt.SmoothedRTT = base::Duration::Microseconds(24300);
  return f;
}

void BM_PathLine(benchmark::State& state) {
  const DumpTimes t(base::Time::FromNanos(1), base::WallTime::FromUnixNanos(1797325503000000000));
  PathDebugFacts f = Facts();
  PathDebugSnapshot snap;
  size_t bytes = 0;
  for (auto _ : state) {
    f.sent.Packets += 10;
    std::string s = PathLine(t, 0x1234abcd5678, TakePathDump(f, snap));
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PathLine);

void BM_PathSample(benchmark::State& state) {
  PathSampleBuilder b;
  PathSampleFacts f;
  f.nic = "eth1";
  for (auto _ : state) {
    f.sent.packets += 10;
    f.sent.traffics += 12000;
    benchmark::DoNotOptimize(b.Next(f, false));
  }
}
BENCHMARK(BM_PathSample);

}  // namespace
}  // namespace quic
