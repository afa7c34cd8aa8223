/*
 * Checks the core task from its inputs to its listener: the parsing of gateway and interface
 * lists, the built configuration, and the start, retry and stop sequence. FakeCore stands in for
 * StartInstance, stopping, reporting and registration, so a test decides when each attempt ends
 * and with what. RunTask begins a start and runs the task on its own thread; the test waits for a
 * call, answers it, joins the thread and then looks at the flag, the instance slot and the
 * listener. Those three belong to the process, so the fixture stops the core and puts the default
 * dependencies back after each test.
 */
#include "mpcore/accstart/core_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "quic/internal/crypto/tls_config.h"

namespace corvane::accstart {
namespace {

TEST(GetQuicServerAddrs, ListForms) {
  cmd::ClientConfig c;
  c.Server = "127.0.0.1:1,,127.0.0.2:2:1.5,";
  auto r = getQuicServerAddrs(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->addrs, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:2"}));
  EXPECT_EQ(r->weights, (std::map<std::string, float>{{"127.0.0.2:2", 1.5f}}));

  c.Server = "127.0.0.3:7:1:x";  // four parts: resolved, no weight
  r = getQuicServerAddrs(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->addrs, std::vector<std::string>{"127.0.0.3:7"});
  EXPECT_TRUE(r->weights.empty());

  struct Bad {
    const char* server;
    const char* error;
  } bad[] = {
      {"127.0.0.1:1,127.0.0.9", "server address 127.0.0.9 is invalid"},
      {"127.0.0.1:5:abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
  };
  for (const Bad& b : bad) {
    c.Server = b.server;
    r = getQuicServerAddrs(c);
    ASSERT_FALSE(r.ok()) << b.server;
    EXPECT_EQ(r.error().Text(), b.error);
  }

  // With EnableQdSch the addresses come from RemoteAddrList while Server is empty. Here a weight
  // of 0 is still stored, unlike the missing weight of a plain Server item.
  c = {};
  c.EnableQdSch = true;
  c.RemoteAddrList = {{"127.0.0.4", 1, 443, 3}, {"127.0.0.5", 2, 8443, 0}};
  r = getQuicServerAddrs(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->addrs, (std::vector<std::string>{"127.0.0.4:443", "127.0.0.5:8443"}));
  EXPECT_EQ(r->weights, (std::map<std::string, float>{{"127.0.0.4:443", 3}, {"127.0.0.5:8443", 0}}));
}

TEST(ParseAggregatedPathAttrs, Cases) {
  struct Case {
    const char* text;
    std::map<std::string, int> want;
    const char* error;
  } cases[] = {
      {"", {}, nullptr},
      {"eth0,eth1:", {{"eth0", 64}, {"eth1", 64}}, nullptr},
      {"eth0:0,eth1:255,,", {{"eth0", 0}, {"eth1", 255}}, nullptr},
      {"eth0:10:x,eth1:20", {{"eth1", 20}}, nullptr},  // three parts: skipped
      {"eth0:1,eth0:9", {{"eth0", 9}}, nullptr},       // the later one wins
      {"eth0:256", {}, "ifName eth0 priority 256 is invalid"},
      {"eth0:-1", {}, "ifName eth0 priority -1 is invalid"},
      {"eth0:x", {}, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"eth0:40000", {}, "strconv.ParseInt: parsing \"40000\": value out of range"},
  };
  // A missing or empty priority gives 64. The two range errors have different sources: 256 fits 16
  // bits and fails the 0 to 255 check, while 40000 already fails in the number parser.
  for (const Case& c : cases) {
    auto r = parseAggregatedPathAttrs(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    std::map<std::string, int> got;
    for (const auto& [k, v] : *r) got[k] = v.Priority;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// A core whose StartInstance the test scripts: each call waits for the test's answer.
class FakeCore {
 public:
  using Answer = base::Result<std::shared_ptr<core::Instance>>;

  CoreTaskDeps Deps(base::Clock* clock = nullptr) {
    CoreTaskDeps d;
    // The close hook is dropped, so no test here can end the process through it.
    d.startInstance = [this](core::Config c, core::CloseHook) { return Call(std::move(c)); };
    d.stopInstance = [this](const std::shared_ptr<core::Instance>& i) {
      std::lock_guard<std::mutex> l(mu_);
      stopped_.push_back(i);
      return base::Error();
    };
    d.report = [this](const std::string&, const std::string&, const std::string& m) {
      std::lock_guard<std::mutex> l(mu_);
      reports_.push_back(m);
      return base::Error();
    };
    d.reRegister = [this](const std::vector<std::string>&, const std::string& req) {
      std::lock_guard<std::mutex> l(mu_);
      registrations_.push_back(req);
      return registration_;
    };
    d.clock = clock;
    return d;
  }
  // Answers every call at once with `a` from now on.
  void AnswerAll(std::function<Answer()> a) {
    std::lock_guard<std::mutex> l(mu_);
    auto_ = std::move(a);
    cv_.notify_all();
  }
  // Waits until `n` calls have begun.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // Calls are counted over the whole life of the fake, not per task, so a test that runs several
    // tasks adds the earlier calls to `n`. False means 20 seconds passed without them.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return configs_.size() >= n; });
  }
  // Answers the oldest waiting call.
  void Answer1(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  std::vector<core::Config> Configs() {
    std::lock_guard<std::mutex> l(mu_);
    return configs_;
  }
  std::vector<std::shared_ptr<core::Instance>> Stopped() {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  std::vector<base::Time> CallTimes() {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }
  void SetRegistration(register_::RegisterOutcome r) {
    std::lock_guard<std::mutex> l(mu_);
    registration_ = std::move(r);
  }
  // Only stamps the call times. The clock the task sleeps on is the one given to Deps, so a test
  // that measures pauses has to set both to the same clock.
  base::Clock* clock = &base::SystemClock();

 private:
  // Records the call before blocking, which lets WaitCalls return while the attempt is still
  // inside StartInstance. A queued answer is used before the AnswerAll function. That function
  // runs with mu_ held, so it must not call back into the fake.
  Answer Call(core::Config c) {
    std::unique_lock<std::mutex> l(mu_);
    configs_.push_back(std::move(c));
    times_.push_back(clock->Now());
    cv_.notify_all();
    cv_.wait(l, [&] { return auto_ || !answers_.empty(); });
    if (!answers_.empty()) {
      Answer a = answers_.front();
      answers_.erase(answers_.begin());
      return a;
    }
    return auto_();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Config> configs_;
  std::vector<base::Time> times_;
  std::vector<Answer> answers_;
  std::function<Answer()> auto_;
  std::vector<std::shared_ptr<core::Instance>> stopped_;
  std::vector<std::string> reports_;
  std::vector<std::string> registrations_;
  register_::RegisterOutcome registration_;
};

// The tests use these instances only for their identity, comparing pointers to see which one was
// stored or stopped.
std::shared_ptr<core::Instance> NewInstance(const std::string& token) {
  core::Config c;
  c.PaaSConfig.Token = token;
  return std::make_shared<core::Instance>(std::move(c), nullptr);
}

cmd::ClientConfig TaskConfig() {
  cmd::ClientConfig c;
  c.Server = "127.0.0.1:4433";
  c.IsAssignServer = true;
  c.Token = "tok-SECRET-1";
  c.SessionNum = 1;
  return c;
}

// A failed resolve counts as not reachable, as does a dial that is refused or exceeds 2 seconds.
bool CanConnect(const std::string& addr) {
  auto a = base::net::ResolveAddr(addr);
  if (!a.ok()) return false;
  return base::net::TCPConn::Dial(*a, base::Duration::Seconds(2), base::SystemClock()).ok();
}

// Runs one core task on a thread of its own, as the service loop does.
struct TaskRun {
  // Null when BeginCoreStart refused the request; then no thread exists and Join does nothing.
  // Otherwise Join must run before the TaskRun is destroyed, because destroying a joinable
  // std::thread terminates the process.
  std::shared_ptr<CoreStart> start;
  std::thread t;
  void Join() {
    if (t.joinable()) t.join();
  }
};
TaskRun RunTask(cmd::ClientConfig cfg, std::shared_ptr<StartOutcome> outcome = nullptr) {
  TaskRun r;
  // Runs on the caller's thread, so the running flag is already set when RunTask returns, however
  // late the new thread gets to run.
  r.start = BeginCoreStart(std::move(outcome));
  if (!r.start) return r;
  r.t = std::thread([s = r.start, cfg]() mutable { StartMultiPathCore(s, std::move(cfg)); });
  return r;
}

// The stop sequence of the service loop.
void Stop(const TaskRun& r) {
  // Cancelling first makes the task count as stopped before the shared state is cleared. In the
  // other order, an attempt that succeeds in between could still store its Instance after the
  // clearing.
  r.start->ctx->Cancel();
  StopMultiPathCore();
}

class CoreTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Must come before the reset: an Instance still in the slot is then stopped through the fake.
    // The reset in turn drops the lambdas that point into `core`, which is destroyed with the
    // fixture.
    StopMultiPathCore();
    SetCoreTaskDeps({});
  }
  FakeCore core;
};

// Stop, then start again, while the first task is still inside StartInstance: whether the old
// attempt then succeeds or fails, it stops only its own Instance, opens no listener, and
// leaves the new start's flag, slot and listener alone.
TEST_F(CoreTaskTest, StoppedTaskNeverTouchesTheNextStart) {
  for (bool oldSucceeds : {true, false}) {
    SCOPED_TRACE(oldSucceeds ? "late success" : "late failure");
    SetCoreTaskDeps(core.Deps());
    FakeCore& f = core;
    // The fake is shared by both rounds, so calls are counted from here: 0 in the first round, 2
    // in the second.
    const size_t calls = f.Configs().size();
    cmd::ClientConfig cfg = TaskConfig();
    cfg.EnableSocks5 = true;
    // Port 0 lets the system pick a free port; Socks5ListenAddr later tells which one.
    cfg.Socks5Addr = "127.0.0.1:0";
    auto firstOutcome = std::make_shared<StartOutcome>();
    TaskRun first = RunTask(cfg, firstOutcome);
    ASSERT_TRUE(first.start);
    ASSERT_TRUE(f.WaitCalls(calls + 1));
    Stop(first);
    EXPECT_FALSE(IsRunning());

    auto secondOutcome = std::make_shared<StartOutcome>();
    TaskRun second = RunTask(cfg, secondOutcome);
    ASSERT_TRUE(second.start) << "a stopped start must not block the next";
    EXPECT_FALSE(BeginCoreStart(nullptr)) << "one start at a time";

    auto oldInst = NewInstance("old");
    // This answer can only reach the first task, since the second has not called StartInstance
    // while it waits for the first to end.
    f.Answer1(oldSucceeds ? FakeCore::Answer(oldInst)
                          : FakeCore::Answer(base::Error::New("busy")));
    first.Join();
    auto got = firstOutcome->TryGet();
    ASSERT_TRUE(got);
    // An error converts to true. A late success therefore ends the stopped task without an error,
    // and a late failure passes its error on.
    EXPECT_EQ(static_cast<bool>(*got), !oldSucceeds);

    // The second attempt begins only once the first task has ended.
    ASSERT_TRUE(f.WaitCalls(calls + 2));
    auto newInst = NewInstance("new");
    f.Answer1(newInst);
    // The task ends once the core is up; the Instance and the listener outlive its thread, which
    // is what the checks below rely on.
    second.Join();
    ASSERT_TRUE(secondOutcome->TryGet());
    EXPECT_FALSE(*secondOutcome->TryGet());

    EXPECT_TRUE(IsRunning());
    EXPECT_EQ(CurrentInstance(), newInst);
    std::vector<std::shared_ptr<core::Instance>> stopped = f.Stopped();
    for (const auto& s : stopped) EXPECT_NE(s, newInst);
    if (oldSucceeds) {
      EXPECT_EQ(std::count(stopped.begin(), stopped.end(), oldInst), 1);
    }
    const std::string socks = Socks5ListenAddr();
    ASSERT_FALSE(socks.empty());
    EXPECT_TRUE(CanConnect(socks));

    Stop(second);
    EXPECT_FALSE(IsRunning());
    EXPECT_TRUE(Socks5ListenAddr().empty());
    EXPECT_FALSE(CanConnect(socks));
    stopped = f.Stopped();
    // The task had already ended, so this one stop comes from StopMultiPathCore and not from the
    // task.
    EXPECT_EQ(std::count(stopped.begin(), stopped.end(), newInst), 1);
  }
}

// A failure clears the flag (a later start runs a new task), is reported with the token
// masked, and reaches the request's own outcome slot.
TEST_F(CoreTaskTest, FailureReportsMaskedTokenAndClearsFlag) {
  SetCoreTaskDeps(core.Deps());
  core.AnswerAll([] { return FakeCore::Answer(base::Error::New("auth failed")); });
  auto outcome = std::make_shared<StartOutcome>();
  TaskRun r = RunTask(TaskConfig(), outcome);
  r.Join();
  ASSERT_TRUE(outcome->TryGet());
  EXPECT_EQ(outcome->TryGet()->Text(), "auth failed");
  EXPECT_FALSE(IsRunning());
  std::vector<std::string> reports = core.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reports[0].rfind("Failed to start multipath core: Token:", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("auth failed"), std::string::npos);
  EXPECT_EQ(reports[0].find("tok-SECRET-1"), std::string::npos);

  cmd::ClientConfig bad = TaskConfig();
  // Without a port the address list itself is rejected, so this error comes from
  // getQuicServerAddrs and not from the scripted answer.
  bad.Server = "127.0.0.1";
  auto badOutcome = std::make_shared<StartOutcome>();
  TaskRun r2 = RunTask(bad, badOutcome);
  ASSERT_TRUE(r2.start);
  r2.Join();
  EXPECT_EQ(badOutcome->TryGet()->Text(), "server address 127.0.0.1 is invalid");
  EXPECT_FALSE(IsRunning());
}

// keepRetry: pauses of 1, 2, ... 10 s, then 10 s, on the task's clock.
TEST_F(CoreTaskTest, KeepRetryPauses) {
  base::ManualClock clock;
  core.clock = &clock;
  SetCoreTaskDeps(core.Deps(&clock));
  core.AnswerAll([] { return FakeCore::Answer(base::Error::New("busy")); });
  cmd::ClientConfig cfg = TaskConfig();
  cfg.KeepRetry = true;
  TaskRun r = RunTask(cfg);
  // 13 attempts give 12 pauses, enough to see the pause stay at 10 s after the tenth.
  const size_t attempts = 13;
  for (size_t i = 1; i < attempts; ++i) {
    ASSERT_TRUE(core.WaitCalls(i));
    // Wait until the task sleeps, then let its pause pass.
    for (int spin = 0; clock.Pending() == 0 && spin < 20000; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_GT(clock.Pending(), 0u);
    // Moves exactly to the due time, so the gap between two call stamps equals the pause. The wait
    // above is needed because WaitCalls returns when a call begins, before the task has gone to
    // sleep.
    clock.Advance(clock.NextDue() - clock.Now());
  }
  ASSERT_TRUE(core.WaitCalls(attempts));
  Stop(r);
  // Lets a pause begun after the last attempt run out, as nothing else moves this clock and Join
  // could otherwise wait forever.
  clock.Advance(base::Duration::Seconds(10));
  r.Join();
  std::vector<base::Time> t = core.CallTimes();
  std::vector<int64_t> gaps;
  // The stamps lie at 0, 1, 3, 6 and so on up to 55 s, then 65 and 75 s; the differences are cut
  // to whole seconds.
  for (size_t i = 1; i < attempts; ++i) gaps.push_back((t[i] - t[i - 1]).Nanos() / 1000000000);
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
}

// "gateway max" from a registered gateway list: the task registers again and the following
// attempts use the new token and gateway; with an assigned list it only retries.
TEST_F(CoreTaskTest, GatewayMaxRegistersAgain) {
  SetCoreTaskDeps(core.Deps());
  register_::RegisterOutcome reg;
  reg.access.Token = "tok-NEW";
  reg.access.RealAddr = "203.0.113.9:5555";
  register_::AccessInfo ap;
  ap.PublicAddr = "127.0.0.7:4433";
  reg.access.PublicInfos = {ap};
  core.SetRegistration(reg);
  cmd::ClientConfig cfg = TaskConfig();
  cfg.IsAssignServer = false;
  cfg.KeepRetry = false;
  // Queued before the task starts, so the first attempt takes it without waiting.
  core.Answer1(base::Error::New("gateway max sessions"));
  TaskRun r = RunTask(cfg);
  r.Join();
  // Without keepRetry the start error ends the task after the registration.
  ASSERT_EQ(core.Configs().size(), 1u);

  base::ManualClock clock;
  core.clock = &clock;
  SetCoreTaskDeps(core.Deps(&clock));
  cfg.KeepRetry = true;
  core.Answer1(base::Error::New("gateway max sessions"));
  TaskRun r2 = RunTask(cfg);
  // One call from the first run plus the first attempt of this one.
  ASSERT_TRUE(core.WaitCalls(2));
  for (int spin = 0; clock.Pending() == 0 && spin < 20000; ++spin) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto inst = NewInstance("x");
  // Queued while the task still sleeps, so the second attempt finds its answer as soon as the 1 s
  // pause ends.
  core.Answer1(inst);
  clock.Advance(base::Duration::Seconds(1));
  r2.Join();
  std::vector<core::Config> cs = core.Configs();
  ASSERT_EQ(cs.size(), 3u);
  // RunTask copies cfg, so the token registered in the first run does not carry over; only the
  // attempt after this run's own registration has the new one.
  EXPECT_EQ(cs[1].PaaSConfig.Token, "tok-SECRET-1");
  EXPECT_EQ(cs[2].PaaSConfig.Token, "tok-NEW");
  EXPECT_EQ(cs[2].ProxyConfig.RealAddr, "203.0.113.9:5555");
  EXPECT_EQ(cs[2].TransportConfig.MultipathServer, std::vector<std::string>{"127.0.0.7:4433"});
  EXPECT_EQ(CurrentInstance(), inst);
  // Needed before the next run: while this core runs, BeginCoreStart would return null and no task
  // would start.
  StopMultiPathCore();

  // An assigned gateway list never registers again.
  cfg.IsAssignServer = true;
  cfg.KeepRetry = false;
  core.Answer1(base::Error::New("gateway max sessions"));
  TaskRun r3 = RunTask(cfg);
  r3.Join();
  cs = core.Configs();
  ASSERT_EQ(cs.size(), 4u);
}

TEST(BuildCoreConfig, CertificateCheckOnlyWithDomain) {
  cmd::ClientConfig c = TaskConfig();
  QuicServerAddrs s{{"127.0.0.1:4433"}, {}};
  core::Config none = BuildCoreConfig(c, s, {}, nullptr);
  EXPECT_TRUE(none.TransportConfig.TlsConfig->InsecureSkipVerify);
  c.GatewayDomain = "gw.test";
  core::Config named = BuildCoreConfig(c, s, {}, nullptr);
  EXPECT_FALSE(named.TransportConfig.TlsConfig->InsecureSkipVerify);
  EXPECT_EQ(named.TransportConfig.TlsConfig->ServerName, "gw.test");
  c.T2AccDomainWhitelist = "a.test,b.test";
  c.UDPTimeOut = 10;
  core::Config lists = BuildCoreConfig(c, s, {}, nullptr);
  EXPECT_EQ(lists.ProxyConfig.T2AccDomainWhitelist, (std::vector<std::string>{"a.test", "b.test"}));
  // An empty list text gives an empty list, not a list with one empty name.
  EXPECT_TRUE(lists.ProxyConfig.T2AccDomainBlacklist.empty());
  EXPECT_EQ(lists.ProxyConfig.UdpConfig->Timeout, base::Duration::Milliseconds(10));
}

}  // namespace
}  // namespace corvane::accstart
