/*
 * Runs the real service loop on its own thread against a scripted core and checks how starts,
 * stops and the signal interleave. LoopFakeCore holds each startInstance call until the test
 * queues an answer, so a test can freeze a start midway, and it records which Instances are
 * stopped. The hooks write to a HookLog instead of opening listeners. The core's deps must be set
 * before RunLoop, because the loop may post its launch start at once. Progress on other threads is
 * awaited by polling or on a condition variable.
 */
#include "mpcore/service/service_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mpcore/accstart/core_slots.h"
#include "mpcore/accstart/core_task.h"

namespace corvane::service {
namespace {

// StartInstance made slow and scripted: every call waits for the test's answer.
class LoopFakeCore {
 public:
  using Answer = base::Result<std::shared_ptr<core::Instance>>;

  accstart::CoreTaskDeps Deps() {
    accstart::CoreTaskDeps d;
    d.startInstance = [this](core::Config c, core::CloseHook) {
      std::unique_lock<std::mutex> l(mu_);
      // Recorded before the wait below, so WaitCalls can see a call that has not been answered
      // yet.
      tokens_.push_back(c.PaaSConfig.Token);
      cv_.notify_all();
      // Blocks the core task without a time limit until Answer1 is called. The wait releases the
      // mutex, so the test can still use the other methods. Answers are handed out in the order
      // they were queued.
      cv_.wait(l, [&] { return !answers_.empty(); });
      Answer a = answers_.front();
      answers_.erase(answers_.begin());
      return a;
    };
    d.stopInstance = [this](const std::shared_ptr<core::Instance>& i) {
      std::lock_guard<std::mutex> l(mu_);
      stopped_.push_back(i);
      return base::Error();
    };
    d.report = [](const std::string&, const std::string&, const std::string&) {
      return base::Error();
    };
    return d;
  }
  // True once n calls have begun, whether or not they were answered; false after 20 seconds.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return tokens_.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return tokens_.size();
  }
  void Answer1(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back(std::move(a));
    // One condition variable serves both the blocked startInstance and WaitCalls, so waking a
    // single waiter could pick the wrong one.
    cv_.notify_all();
  }
  std::vector<std::shared_ptr<core::Instance>> Stopped() {
    // Returns a copy made under the lock, so a test can compare it while core tasks may still add
    // to the list.
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> tokens_;
  std::vector<Answer> answers_;
  std::vector<std::shared_ptr<core::Instance>> stopped_;
};

// Entries come from the loop's thread and from detached hook threads, hence the lock and the copy
// on reading.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

ServiceHooks RecordingHooks(HookLog& log) {
  ServiceHooks h;
  h.startPProf = [&log](int port) { log.Add("pprof " + std::to_string(port)); };
  h.startCliSock = [&log](bool d, const std::string& host, int port) {
    log.Add("clisock " + std::to_string(d) + " " + host + ":" + std::to_string(port));
  };
  h.setupMetrics = [&log](int64_t i) { log.Add("metrics " + std::to_string(i)); };
  h.startGrpc = [&log](const std::string& addr) { log.Add("grpc " + addr); };
  h.stopGrpc = [&log] { log.Add("stop grpc"); };
  h.initAccNotify = [&log](bool d) { log.Add("notify " + std::to_string(d)); };
  return h;
}

template <class F>
bool Eventually(F f) {
  // 20000 rounds of 200 microseconds give the condition at least 4 seconds, and the call after the
  // loop is one last try.
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return f();
}

std::shared_ptr<core::Instance> LoopInstance() {
  return std::make_shared<core::Instance>(core::Config{}, nullptr);
}

class ServiceLoopTest : public ::testing::Test {
 protected:
  // These slots are shared by the whole process. If the old queues stayed published, the next
  // RunLoop would see a non-null pointer at once and could pick up queues that no loop serves.
  void TearDown() override {
    accstart::StopMultiPathCore();
    accstart::SetCoreTaskDeps({});
    accstart::SetCurrentServiceQueues(nullptr);
    accstart::SetCurrentInstance(nullptr);
  }
  // Runs the loop until `signals` carries a signal.
  void RunLoop(const cmd::ClientConfig& cfg, ServiceHooks hooks) {
    ServiceOptions o;
    o.hooks = std::move(hooks);
    o.signals = relay;
    // The configuration and options are captured by value because RunLoop returns while the loop
    // is still running.
    loop = std::thread([cfg, o] { StartMultipathService(true, cfg, o); });
    ASSERT_TRUE(Eventually([] { return accstart::CurrentServiceQueues() != nullptr; }));
    queues = accstart::CurrentServiceQueues();
  }
  void EndLoop() {
    relay->signals.Send("terminated");
    // Waiting on the latch first also checks that the loop answers the signal; the join then makes
    // sure its thread has ended.
    relay->stopped.Wait();
    loop.join();
  }
  std::shared_ptr<SignalRelay> relay = std::make_shared<SignalRelay>();
  std::shared_ptr<accstart::ServiceQueues> queues;
  std::thread loop;
  LoopFakeCore core;
};

// The launch start, then stop and start again while the first start is slow and fails: the
// second start runs, its Instance is published and nothing of the first touches it.
TEST_F(ServiceLoopTest, StopAndStartWhileTheFirstStartIsSlow) {
  accstart::SetCoreTaskDeps(core.Deps());
  cmd::ClientConfig cfg;
  cfg.Token = "tok";
  cfg.Server = "127.0.0.1:4433";
  cfg.EnableAcc = true;
  cfg.ReportSessionInterval = -5;  // disabled, never handed on
  cfg.CLIBaseListenPort = 8188;
  cfg.MultiModeServicePort = 9198;
  HookLog log;
  RunLoop(cfg, RecordingHooks(log));
  ASSERT_TRUE(core.WaitCalls(1));  // the acc start, slow
  // Two entries are due, the command socket and gRPC; the negative interval keeps setupMetrics
  // from being called.
  ASSERT_TRUE(Eventually([&] { return log.Get().size() >= 2; }));
  EXPECT_TRUE(accstart::IsRunning());

  ASSERT_TRUE(queues->stop.Send(true));
  // Stop and start travel on separate queues, so the test waits for the stop to take effect before
  // it posts the start.
  ASSERT_TRUE(Eventually([] { return !accstart::IsRunning(); }));
  auto outcome = std::make_shared<accstart::StartOutcome>();
  ASSERT_TRUE(queues->start.Send(accstart::StartRequest{outcome}));
  ASSERT_TRUE(Eventually([] { return accstart::IsRunning(); }));

  core.Answer1(base::Error::New("busy"));  // the first start fails late
  // The second start waits for the first to finish, so its call shows up only after the "busy"
  // answer above has released the first.
  ASSERT_TRUE(core.WaitCalls(2));
  EXPECT_TRUE(accstart::IsRunning()) << "the failing first start cleared the second's flag";
  auto second = LoopInstance();
  core.Answer1(second);
  auto got = outcome->WaitUntil(base::SystemClock().Now() + base::Duration::Seconds(20),
                                base::SystemClock());
  ASSERT_TRUE(got);
  // The outcome carries an error value, and one that tests false means success.
  EXPECT_FALSE(*got);
  EXPECT_TRUE(accstart::IsRunning());
  EXPECT_EQ(accstart::CurrentInstance(), second);
  // The first start failed without an Instance, so there was nothing of its own to stop.
  EXPECT_TRUE(core.Stopped().empty());
  EXPECT_EQ(core.Calls(), 2u) << "the launch start posts exactly one request";

  EndLoop();
  EXPECT_FALSE(accstart::IsRunning());
  // The signal's stop sequence stops the published Instance, exactly once.
  EXPECT_EQ(core.Stopped(), std::vector<std::shared_ptr<core::Instance>>{second});
  // The command socket runs on a task of its own: its call may come before or after gRPC's.
  std::vector<std::string> calls = log.Get();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"clisock 1 127.0.0.1:8189", "grpc 127.0.0.1:9199",
                                             "stop grpc"}));
}

// A signal while a start is still inside StartInstance ends the loop at once; the start that
// completes afterwards stops its own Instance and publishes nothing.
TEST_F(ServiceLoopTest, SignalDuringAStart) {
  accstart::SetCoreTaskDeps(core.Deps());
  cmd::ClientConfig cfg;
  cfg.Token = "tok";
  cfg.Server = "127.0.0.1:4433";
  cfg.EnableAcc = true;
  cfg.EnableSocks5 = true;
  cfg.Socks5Addr = "127.0.0.1:0";
  cfg.ReportSessionInterval = 7;
  HookLog log;
  RunLoop(cfg, RecordingHooks(log));
  ASSERT_TRUE(core.WaitCalls(1));
  // The command socket's hook runs on a task of its own and writes to `log`.
  ASSERT_TRUE(Eventually([&] { return log.Get().size() >= 3; }));
  // startInstance has no answer yet, so the return of EndLoop shows that the stop sequence does
  // not wait for a start in progress.
  EndLoop();
  EXPECT_FALSE(accstart::IsRunning());
  auto late = LoopInstance();
  core.Answer1(late);
  ASSERT_TRUE(Eventually([&] { return core.Stopped().size() == 1; }));
  EXPECT_EQ(core.Stopped()[0], late);
  EXPECT_EQ(accstart::CurrentInstance(), nullptr);
  // SOCKS5 is enabled in the configuration so that this can show the cancelled start left no
  // listener behind.
  EXPECT_TRUE(accstart::Socks5ListenAddr().empty());
  EXPECT_FALSE(accstart::IsRunning());
  std::vector<std::string> calls = log.Get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "metrics 7"), 1);
}

TEST(DefaultAccMode, FromSchMode) {
  EXPECT_EQ(DefaultAccMode(6), "FastSwitching");
  EXPECT_EQ(DefaultAccMode(255), "Redundant");
  for (int64_t m : {0, 3, 5, 200, 201}) EXPECT_EQ(DefaultAccMode(m), "Bonding");
}

}  // namespace
}  // namespace corvane::service
