// Figures for the formatter on typical log lines, beside snprintf for scale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"

namespace {

// Times base::Sprintf on integers and C strings, durations and floats, a record under %+v and a
// byte vector under %x, with std::snprintf run on the first mix for comparison. Each pass builds a
// new std::string and hands it to DoNotOptimize, so the work isn't discarded and string
// construction counts in the figures.
struct PathStats {
  int64_t Packets;
  base::Duration LatestRTT;
  base::Duration SmoothedRTT;
  double LossRate;
  bool Congested;
};
// The names bind to the members by position: a count that differs from the struct's fails to
// compile, while swapped names would print values under the wrong labels.
BASE_GO_RECORD(PathStats, Packets, LatestRTT, SmoothedRTT, LossRate, Congested)

void BM_IntsAndStrings(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = base::Sprintf("path %d sent %d/%d on %s", 3, 123456, 7890, "wlan0");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_IntsAndStrings);

void BM_SnprintfIntsAndStrings(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "path %d sent %d/%d on %s", 3, 123456, 7890, "wlan0");
    // snprintf returns the untruncated length; this text has 32 characters, so n stays within buf.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfIntsAndStrings);

void BM_DurationsAndFloats(benchmark::State& state) {
  for (auto _ : state) {
    std::string s =
        base::Sprintf("rtt %v srtt %v loss %.2f bw %v", base::Duration::Microseconds(25300),
                      base::Duration::Microseconds(102500), 0.0125, 11.68);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DurationsAndFloats);

void BM_RecordPlusV(benchmark::State& state) {
  PathStats st{1000, base::Duration::Microseconds(25300), base::Duration::Milliseconds(30), 0.01,
               false};
  for (auto _ : state) {
    std::string s = base::Sprintf("stats %+v", st);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RecordPlusV);

void BM_HexBytes(benchmark::State& state) {
  std::vector<uint8_t> cid = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  for (auto _ : state) {
    std::string s = base::Sprintf("CID %x", cid);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_HexBytes);

}  // namespace
