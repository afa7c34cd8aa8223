#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "base/logger.h"

namespace {

// A per-packet line below the level: the cost every hot path pays.
void BM_DisabledDebugLine(benchmark::State& state) {
  uint64_t pn = 0;
  for (auto _ : state) {
    LOG_DEBUG("CID %x PathID %d sent packet %d", 0x1234abcdULL, 1, ++pn);
    benchmark::DoNotOptimize(pn);
  }
}
BENCHMARK(BM_DisabledDebugLine);

// An admitted line formatted and written whole (to /dev/null, so the disk does not count).
void BM_WrittenLine(benchmark::State& state) {
  base::Logger::Options o;
  o.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_is_terminal = false;
  base::Logger log(o);
  log.SetOutputs(true);
  log.SetCustomerFormat();
  for (auto _ : state) {
    log.Write(base::LogLevel::kInfo, __FILE__, __LINE__, "[TCP] relay done, 12345 bytes up");
  }
  ::close(o.stdout_fd);
}
BENCHMARK(BM_WrittenLine);

}  // namespace
