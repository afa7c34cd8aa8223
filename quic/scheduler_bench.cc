// Cost of one path decision per policy, with four usable paths of which the fastest is
// blocked (so ECF and BLEST weigh the second path) and one more at 60.
#include <benchmark/benchmark.h>

#include "base/logger.h"
#include "quic/scheduler.h"
#include "quic/scheduler_fakes.h"

namespace quic {
namespace {

// The benchmark's policy, quietly set up.
SchedulerSetup Quiet(const benchmark::State& state) {
  base::ProcessLogger().SetLevel(base::LogLevel::kError);
  SchedulerSetup setup;
  setup.schMode = static_cast<SchPolicy>(state.range(0));
  return setup;
}

void BM_SelectPath(benchmark::State& state) {
  const SchedulerSetup setup = Quiet(state);
  Scheduler sch(setup);
  FakeSchedulerPaths paths;
  paths.Add(0);
  for (int i = 0; i < 4; ++i) {
    FakeSchedulerPath& p = paths.Add(static_cast<protocol::PathID>(2 * i + 1));
    p.SetRTT(base::Duration::Milliseconds(10 + 7 * i));
    p.rtt.meanDeviation = base::Duration::Milliseconds(2);
    // Priorities from 128 up are the backup class, so the priority policies choose among the three
    // paths at 64.
    p.priority = static_cast<uint8_t>(i < 3 ? 64 : 200);
    p.redundant = setup.schMode == SchPolicy::kRedundant;
    p.bandwidth = 50ull << 20;
  }
  // Index 0 is path 0, so this blocks the 10 ms path. The redundant policy asks another gate,
  // still open, and leads with it.
  paths[1].sendingAllowed = false;
  paths.Add(9, PathState::kPotentiallyFailed);
  FakeSchedulerSession sess;
  // ECF weighs 10 ms x (200000 + 46720) against 46720 x (17 + 2) ms; the first is larger, so the
  // second path is taken.
  sess.pendingStreamBytes = 200000;
  // BLEST's bandwidth term, 6553600 - 1, exceeds the window of 1048576, which therefore decides:
  // 1047116 bytes free against 93440 needed.
  sess.connectionBytesSent = 1;
  // The spans point into paths, so add every path before this call.
  SchedulerPaths view = paths.View();
  for (auto _ : state) {
    SchedulerSelection s = sch.SelectPath(view, sess, false, false, nullptr);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(ToString(sch.Policy()));
}
BENCHMARK(BM_SelectPath)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(5)
    ->Arg(6)
    ->Arg(200)
    ->Arg(201)
    ->Arg(255);

// With every gate open, the redundant policy returns all four paths, lowest-RTT-first just the 10
// ms one.
void BM_SelectDatagramFlowPath(benchmark::State& state) {
  Scheduler sch(Quiet(state));
  FakeSchedulerPaths paths;
  paths.Add(0);
  for (int i = 0; i < 4; ++i) {
    paths.Add(static_cast<protocol::PathID>(2 * i + 1))
        .SetRTT(base::Duration::Milliseconds(10 + i));
  }
  FakeSchedulerSession sess;
  SchedulerPaths view = paths.View();
  for (auto _ : state) {
    auto s = sch.SelectDatagramFlowPath(view, sess);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(ToString(sch.Policy()));
}
BENCHMARK(BM_SelectDatagramFlowPath)->Arg(0)->Arg(1)->Arg(6)->Arg(255);

}  // namespace
}  // namespace quic
