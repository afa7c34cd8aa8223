#include "mpcore/speedtest/checker_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "mpcore/speedtest/acc_mode.h"
#include "quic/test_tools/eventually.h"

namespace corvane::speedtest {
namespace {

using base::Duration;
using quic::test_tools::Eventually;

class CheckerTasksFakeService : public CheckerServiceView, public CheckerSink {
 public:
  std::string MasterIfName() override {
    std::lock_guard<std::mutex> l(mu);
    return master;
  }
  bool ModeEnabled(std::string_view mode) override {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& m : modes) {
      if (m.Name == mode) return m.Enabled;
    }
    return false;
  }
  std::vector<AccModeSnapshot> AccModes() override {
    std::lock_guard<std::mutex> l(mu);
    return modes;
  }
  std::string PhyEventsText() override { return "{}"; }
  void NotifyEnableAcc(const EnableAccEvent& e) override {
    std::lock_guard<std::mutex> l(mu);
    enables.push_back(e);
  }
  void NotifyDisableAcc(const DisableAccEvent& e) override {
    std::lock_guard<std::mutex> l(mu);
    disables.push_back(e);
  }
  bool Report(const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(text);
    return reports.size() < 2;  // the queue is full after one
  }
  size_t Enables() {
    std::lock_guard<std::mutex> l(mu);
    return enables.size();
  }
  size_t Disables() {
    std::lock_guard<std::mutex> l(mu);
    return disables.size();
  }

  std::mutex mu;
  std::string master = "m0";
  std::vector<AccModeSnapshot> modes;
  std::vector<EnableAccEvent> enables;
  std::vector<DisableAccEvent> disables;
  std::vector<std::string> reports;
};

MsgCheckConfig CheckerTasksDirectCfg() { return BuiltinMetricConfig("Direct").UserCfg.CheckCfg; }

TEST(CheckerTasksTest, EnableTaskTicksTimerResetAndEnd) {
  base::ManualClock clock;
  CheckerTasksFakeService svc;
  svc.modes.push_back({"Bonding", false, clock.Now()});
  base::Chan<RTTStats> samples(8);
  base::Chan<bool> reset_win(1), reset_timers(1);
  EnableCheckTask task(clock, svc, svc, {&samples, &reset_win, &reset_timers},
                       CheckerTasksDirectCfg());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Task t = base::Spawn("direct-checker", [&] { task.Run(*ctx); });
  // The two tickers are armed once the task runs.
  ASSERT_TRUE(Eventually([&] { return clock.Pending() >= 2; }));

  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(samples.TrySend({"Direct", "m0", Duration::Milliseconds(150), false}));
  ASSERT_TRUE(Eventually([&] {
    return task.WithChecker(
               [](PhysicalChecker& c) { return c.MasterChecker.QuicWndCheck.size(); }) == 5;
  }));
  clock.Advance(Duration::Seconds(10));
  ASSERT_TRUE(Eventually([&] { return svc.Enables() == 1; }));
  EXPECT_EQ(svc.enables[0].Reason, "RTT 150ms over 100ms in quic window");
  EXPECT_EQ(svc.enables[0].MetricEvents, "{}");

  // A timer reset at 15 s: the next quic tick comes at 25 s, not 20 s.
  clock.Advance(Duration::Seconds(5));
  ASSERT_TRUE(reset_timers.TrySend(true));
  ASSERT_TRUE(Eventually([&] { return reset_timers.Size() == 0; }));
  // The reset has been handled once the tickers are re-armed for 25 s.
  ASSERT_TRUE(Eventually([&] { return clock.NextDue() == clock.Now() + Duration::Seconds(10); }));
  clock.Advance(Duration::Seconds(5));
  clock.Advance(Duration::Seconds(4));
  EXPECT_EQ(svc.Enables(), 1u);
  clock.Advance(Duration::Seconds(1));
  ASSERT_TRUE(Eventually([&] { return svc.Enables() == 2; }));

  ctx->Cancel();
  t.Join();
}

TEST(CheckerTasksTest, DisableTaskEmitsReportsAndSkipsAfterReset) {
  base::ManualClock clock;
  CheckerTasksFakeService svc;
  svc.modes.push_back({"Bonding", true, clock.Now()});
  base::Chan<RTTStats> samples(8);
  base::Chan<bool> reset(1);
  DisableCheckTask task(clock, svc, svc, {&samples, &reset}, "Bonding",
                        BuiltinMetricConfig("Bonding").UserCfg);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Task t = base::Spawn("bonding-checker", [&] { task.Run(*ctx); });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() >= 2; }));

  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(samples.TrySend({"Direct", "m0", Duration::Milliseconds(20), false}));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Eventually([&] { return samples.Size() < 8; }));
    ASSERT_TRUE(samples.Send({"Bonding", "Bonding", Duration::Seconds(2), true}));
  }
  // The fourth loss fires; its report is taken, a second one finds the queue full and the
  // event is still handed on.
  ASSERT_TRUE(Eventually([&] { return svc.Disables() == 1; }));
  ASSERT_TRUE(samples.TrySend({"Bonding", "Bonding", Duration::Seconds(2), true}));
  ASSERT_TRUE(Eventually([&] { return svc.Disables() == 2; }));
  EXPECT_EQ(svc.disables[1].Reason, "Continuous Packet Loss 5");
  EXPECT_EQ(svc.disables[1].Code, -6);
  EXPECT_TRUE(svc.disables[1].Mandatory);
  EXPECT_EQ(svc.reports[0],
            "Reason:Continuous Packet Loss 4 RTT Data:{\"Bonding\":null,\"master\":null}");

  ASSERT_TRUE(reset.TrySend(true));
  ASSERT_TRUE(Eventually([&] {
    return task.WithChecker([](AccModeChecker& c) { return c.AccChecker.LossCount; }) == 0;
  }));
  ctx->Cancel();
  t.Join();
}

// Runs the T2ACC task on a thread of its own; Stop cancels it and waits for its end.
class CheckerTasksT2Run {
 public:
  CheckerTasksT2Run(T2AccCheckTask& task, Observer& obs)
      : ctx_(base::Context::WithCancel(base::Context::Background())),
        thread_(base::Spawn("t2acc-checker", [this, &task, &obs] {
          task.StartT2ACCModeChecker(*ctx_, obs);
          ended_.store(true);
        })) {}
  // True when the task left its loop within the bounded wait after the cancel.
  bool Stop() {
    ctx_->Cancel();
    const bool ended = Eventually([this] { return ended_.load(); });
    thread_.Join();
    return ended;
  }
  bool Ended() const { return ended_.load(); }

 private:
  base::ContextPtr ctx_;
  std::atomic<bool> ended_{false};
  base::Task thread_;
};

MsgSummaryStats CheckerTasksT2Summary(T2AccCheckTask& task, const std::string& name) {
  return task.WithChecker([&](T2AccModeChecker& c) { return c.GetMetricSummary().at(name); });
}

TEST(CheckerTasksTest, T2AccTaskKeepsStatisticsOnlyAndEndsOnCancel) {
  base::ManualClock clock;
  CheckerTasksFakeService svc;  // master "m0"
  ConcreteObserver obs{std::string(kModeNameT2Acc)};
  T2AccCheckTask task(clock, svc);
  auto run = std::make_unique<CheckerTasksT2Run>(task, obs);

  // Dropped: another interface's Direct sample and a sample of a mode the task does not take.
  // They go first, so once the counted ones show up they have been handled too.
  const RTTStats table[] = {
      {"Direct", "s0", Duration::Milliseconds(50), false},
      {"Global", "Global", Duration::Milliseconds(50), false},
      {"Direct", "m0", Duration::Milliseconds(100), false},
      {"Direct", "m0", Duration::Seconds(2), true},
      {"Bonding", "Bonding", Duration::Milliseconds(120), false},
      // Lost by its flag although its RTT is below the T2ACC time-out of 2 s.
      {"Redundant", "Redundant", Duration::Milliseconds(400), true},
      {"FastSwitching", "FastSwitching", Duration::Milliseconds(80), false},
  };
  for (const RTTStats& s : table) ASSERT_TRUE(obs.Event().TrySend(s));
  ASSERT_TRUE(Eventually([&] { return CheckerTasksT2Summary(task, "T2ACC").Tx == 3; }));

  const MsgSummaryStats master = CheckerTasksT2Summary(task, "master");
  EXPECT_EQ(master.Tx, 2u);
  EXPECT_EQ(master.Rx, 1u);
  EXPECT_EQ(master.AvgRTT, Duration::Milliseconds(1050));
  const MsgSummaryStats acc = CheckerTasksT2Summary(task, "T2ACC");
  EXPECT_EQ(acc.Rx, 2u);
  EXPECT_DOUBLE_EQ(acc.LossRate, 1.0 / 3);
  EXPECT_EQ(acc.MinRTT, Duration::Milliseconds(80));
  EXPECT_EQ(acc.MaxRTT, Duration::Milliseconds(400));
  // No ticks: the task never arms a timer on the clock.
  EXPECT_EQ(clock.Pending(), 0u);

  // The service's clearing reaches the running task's checker.
  task.WithChecker([](T2AccModeChecker& c) { c.ClearStats(); });
  ASSERT_TRUE(obs.Event().TrySend({"Direct", "m0", Duration::Milliseconds(30), false}));
  ASSERT_TRUE(Eventually([&] { return CheckerTasksT2Summary(task, "master").Tx == 1; }));
  EXPECT_EQ(CheckerTasksT2Summary(task, "T2ACC").Tx, 0u);

  // A cancel ends the task while it waits for samples, without time moving.
  EXPECT_FALSE(run->Ended());
  EXPECT_TRUE(run->Stop());

  // A new run builds its observers afresh: the old totals are gone.
  ASSERT_TRUE(obs.Event().TrySend({"Bonding", "Bonding", Duration::Milliseconds(60), false}));
  run = std::make_unique<CheckerTasksT2Run>(task, obs);
  ASSERT_TRUE(Eventually([&] { return CheckerTasksT2Summary(task, "T2ACC").Tx == 1; }));
  EXPECT_EQ(CheckerTasksT2Summary(task, "master").Tx, 0u);
  EXPECT_EQ(CheckerTasksT2Summary(task, "T2ACC").AvgRTT, Duration::Milliseconds(60));
  EXPECT_TRUE(run->Stop());
}

}  // namespace
}  // namespace corvane::speedtest
