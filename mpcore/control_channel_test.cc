// The control channel against Go's own net/rpc server (tests/go/rpcsrv) over loopback TCP: the
// sessions are fakes whose streams are TCP connections to that server, and the channel runs on
// a manual clock the test moves.
#include "mpcore/control_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log_capture.h"
#include "base/net/tcp_conn.h"
#include "mpcore/test_tools/fake_transport.h"
#include "mpcore/test_tools/go_control_server.h"
#include "mpcore/transport/pool.h"
#include "quic/test_tools/eventually.h"
#include "quic/test_tools/oracle.h"

namespace corvane::core {
namespace {

namespace tt = quic::test_tools;
using transport::testing::FakeSession;

// Counts the streams a fake session opened to the server that are still open.
struct CtlConnCounter {
  std::atomic<int> open{0};
};

// Counts itself open on construction and gives that back once, whether it is closed, destroyed or
// both.
class CtlCountedConn final : public base::net::ForwardingConn {
 public:
  CtlCountedConn(std::unique_ptr<base::net::Conn> inner, std::shared_ptr<CtlConnCounter> n)
      : ForwardingConn(std::move(inner)), n_(std::move(n)) {
    n_->open.fetch_add(1);
  }
  ~CtlCountedConn() override { Close(); }
  base::Error Close() override {
    // The exchange lets the first Close alone subtract; the destructor calls Close again on a
    // connection that its client has already closed.
    if (!closed_.exchange(true)) n_->open.fetch_sub(1);
    return ForwardingConn::Close();
  }

 private:
  std::shared_ptr<CtlConnCounter> n_;
  std::atomic<bool> closed_{false};
};

// Each test runs StartServer, then MakeChannel, then Start. lock_ plays the instance lock, and the
// channel's timers move only when a test advances clock_, while the server and the sockets run in
// real time.
class ControlChannelGoTest : public ::testing::Test {
 protected:
  // Carries a marker that the tests search for in the log, to show that credentials are not
  // written there.
  static constexpr const char* kToken = "tok-S3CRET";

  void SetUp() override {
    REQUIRE_ORACLE(tt::OracleKind::kGo);
    const std::string& err = test_tools::GoControlServer::Build();
    ASSERT_TRUE(err.empty()) << err;
  }
  void TearDown() override {
    // The channel must go before the members its hooks use. hookMu_ and closeReasons_ are declared
    // after channel_, so left to the fixture's own destruction they would be gone while tasks
    // could still call closeHook.
    running_ = false;
    channel_.reset();
  }

  void StartServer(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"-token", kToken});
    // A failed assertion here leaves this helper only; the calling test goes on.
    addr_ = server_->Start(flags);
    ASSERT_FALSE(addr_.empty());
  }

  // A fake session whose streams are TCP connections to the server.
  std::shared_ptr<FakeSession> Session(uint64_t cid) {
    auto s = std::make_shared<FakeSession>(cid);
    // The address is copied into the stream maker, so a session keeps to the server that ran when
    // it was made, and StartServer has to come first.
    std::string addr = addr_;
    auto counter = counter_;
    s->SetConnMaker([addr, counter](transport::ConnType)
                        -> base::Result<std::unique_ptr<base::net::Conn>> {
      // The dial time-out runs on the system clock, since on the manual clock it could pass only
      // when the test moves time.
      auto c = base::net::TCPConn::Dial(*base::net::UDPAddr::Parse(addr),
                                        base::Duration::Seconds(5), base::SystemClock());
      if (!c.ok()) return c.error();
      return std::unique_ptr<base::net::Conn>(
          std::make_unique<CtlCountedConn>(std::move(*c), counter));
    });
    return s;
  }

  ControlSettings Settings(int mode = 0) {
    ControlSettings s;
    s.Mode = mode;
    s.Token = kToken;
    s.T2Acc = true;
    s.T2Out = "out";
    s.RealAddr = "192.0.2.7:9";
    // The two times differ so that a measured wait tells which timer ended it: 200 ms for a beat,
    // 500 ms for a reconnect or a repeated report.
    s.HeartbeatPeriod = base::Duration::Milliseconds(200);
    s.ReconnectPause = base::Duration::Milliseconds(500);
    return s;
  }

  void MakeChannel(ControlSettings s) {
    global_ = Session(0x100);
    ControlHooks h;
    // Takes lock_ as the channel expects of this hook, so a channel calling it with the lock held
    // would hang the test.
    h.isRunning = [this] {
      std::lock_guard l(lock_);
      return running_.load();
    };
    h.dialGlobalStream = [this] { return global_->OpenStream(); };
    h.openConn = [](transport::Session& s) { return transport::OpenConn(s); };
    h.closeHook = [this](base::Error e) {
      std::lock_guard l(hookMu_);
      closeReasons_.push_back(e.Text());
    };
    channel_ = std::make_unique<ControlChannel>(s, h, lock_, clock_);
    channel_->SetSessionChan(sessions_);
  }

  // Connect and Init the way a start attempt does, under the instance lock.
  base::Error Start() {
    // Held over both calls, so the heartbeat task that Init starts cannot pass isRunning before
    // this returns.
    std::lock_guard l(lock_);
    if (base::Error e = channel_->Connect()) return e;
    return channel_->Init();
  }

  // Moves the manual clock in `step`s, giving the tasks `settle` of real time after each,
  // until `done` holds; the manual time it took, or -1 after `limit`. A step ends at the next
  // timer due within it, and the tasks that timer woke get far longer than `settle` to act and
  // to park again: on a busy machine a reply can take a second, and time moved on meanwhile
  // would be counted as the channel's own.
  base::Duration AdvanceUntil(const std::function<bool()>& done, base::Duration limit,
                              base::Duration step = base::Duration::Milliseconds(10),
                              std::chrono::milliseconds settle = std::chrono::milliseconds(20)) {
    base::Duration moved;
    size_t parked = 0;  // timers pending before the last one fired; 0: none fired
    // Counts advances of zero length in a row. After 100 of them a full step is taken, so a timer
    // that is due again at once cannot hold the loop in place for ever.
    int atOnce = 0;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      // With the default settle of 20 ms, a step that fired no timer gets 20 ms of real time, and
      // one that did gets up to 1 s.
      const auto until = start + (parked > 0 ? settle * 50 : settle);
      bool seen = false;
      while (std::chrono::steady_clock::now() < until) {
        // done is not asked again once it has held: a predicate from Saw uses up the line it finds
        // and would be false the second time.
        if (!seen) seen = done();
        // After a firing: returns once the woken tasks wait on the clock again (bounded).
        if (seen && (parked == 0 || clock_.Pending() >= parked ||
                     std::chrono::steady_clock::now() - start > settle * 25)) {
          return moved;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (seen) return moved;
      // Tested after the wait, so done still gets its chance at the limit itself. Callers
      // recognise failure by a result below zero.
      if (moved >= limit) return base::Duration::Nanoseconds(-1);
      base::Duration d = step;
      parked = 0;
      const size_t pending = clock_.Pending();
      if (pending > 0) {
        // A timer due in 4 ms within a 10 ms step moves the clock by 4 ms, so the time returned is
        // the timer's own and not rounded up. One that is overdue gives an advance of zero.
        const base::Duration due = clock_.NextDue() - clock_.Now();
        if (due <= step && atOnce < 100) {
          d = due > base::Duration() ? due : base::Duration();
          parked = pending;
        }
      }
      atOnce = d > base::Duration() ? 0 : atOnce + 1;
      clock_.Advance(d);
      moved = moved + d;
    }
  }
  // The server printed a line starting with `prefix` (beyond those already waited for).
  std::function<bool()> Saw(const std::string& prefix) {
    // The zero time-out makes this a poll, as AdvanceUntil needs; a wait here would hold up its
    // loop.
    return [this, prefix] {
      return server_->WaitForPrefix(prefix, nullptr, std::chrono::milliseconds(0));
    };
  }
  std::function<bool()> Logged(const std::string& prefix) {
    return [this, prefix] {
      // Looks at the messages since the last Clear, so a match from an earlier round still counts
      // unless the log is cleared first.
      for (const auto& m : log_.Messages()) {
        if (m.rfind(prefix, 0) == 0) return true;
      }
      return false;
    };
  }
  size_t LogCount(const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  // Declared first and so destroyed last, which keeps the capture in place while the other members
  // go.
  base::LogCapture log_{base::LogLevel::kTrace};
  std::unique_ptr<test_tools::GoControlServer> server_ =
      std::make_unique<test_tools::GoControlServer>();
  std::string addr_;
  base::ManualClock clock_;
  std::mutex lock_;
  std::atomic<bool> running_{true};
  std::shared_ptr<CtlConnCounter> counter_ = std::make_shared<CtlConnCounter>();
  std::shared_ptr<FakeSession> global_;
  std::shared_ptr<ControlChannel::SessionChan> sessions_ =
      std::make_shared<ControlChannel::SessionChan>(100);
  std::unique_ptr<ControlChannel> channel_;
  std::mutex hookMu_;
  std::vector<std::string> closeReasons_;
};

// Manual time, not real time: a bound for a wait that should end much sooner.
const base::Duration kCtlLongWait = base::Duration::Seconds(30);

TEST_F(ControlChannelGoTest, TokenModeAuthenticatesThenBeatsAtOnceAndPerPeriod) {
  StartServer();
  MakeChannel(Settings());
  // An error converts to true, so this asserts success.
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->WaitForPrefix(
      "call Control.Auth token_ok=true authcode=false t2acc=true t2out=out "
      "realaddr=192.0.2.7:9 conn=1"));
  // The first heartbeat goes out at once, before any time has passed.
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat conn=1"));
  for (int i = 0; i < 3; ++i) {
    base::Duration took = AdvanceUntil(Saw("call Control.Heartbeat conn=1"), kCtlLongWait);
    // The period is 200 ms; the range leaves one 10 ms step below it and some room above for a
    // task that parks late.
    EXPECT_GE(took, base::Duration::Milliseconds(190)) << i;
    EXPECT_LE(took, base::Duration::Milliseconds(250)) << i;
  }
  EXPECT_EQ(server_->Count("call Control.Auth"), 1u);
  // The cost is on the manual clock, which the loop above may move while a reply is on its way.
  EXPECT_TRUE(quic::test_tools::Eventually([&] { return LogCount("heartbeat success cost ") >= 4; }));
  EXPECT_EQ(channel_->HeartbeatTasks(), 1);
  EXPECT_EQ(channel_->ReportTasks(), 1);
  for (const auto& e : log_.Entries()) {
    EXPECT_EQ(e.msg.find("S3CRET"), std::string::npos) << e.msg;
  }
}

TEST_F(ControlChannelGoTest, RestartedServerGivesReconnectAndOneTaskOfEachAfterwards) {
  StartServer();
  MakeChannel(Settings());
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat conn=1"));
  // round is also the number of the connection expected next: in round 2 connection 1 is dropped
  // and connection 2 takes over.
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // Without this the failure logged in the round before would satisfy the wait below at once.
    log_.Clear();
    server_->Command("drop");
    ASSERT_TRUE(server_->WaitForPrefix("closed " + std::to_string(round - 1)));
    // The drop comes to light with the next beat, so time has to move up to one period before the
    // failure is logged.
    ASSERT_GE(AdvanceUntil(Logged("heartbeat failed: "), kCtlLongWait), base::Duration());
    base::Duration took =
        AdvanceUntil(Saw("call Control.Auth token_ok=true"), kCtlLongWait);
    // Reconnect pauses before its first attempt as well, so the new authentication comes one 500
    // ms pause after the failure.
    EXPECT_GE(took, base::Duration::Milliseconds(490));
    EXPECT_LE(took, base::Duration::Milliseconds(560));
    const std::string conn = "conn=" + std::to_string(round);
    ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat " + conn));
    took = AdvanceUntil(Saw("call Control.Heartbeat " + conn), kCtlLongWait);
    EXPECT_LE(took, base::Duration::Milliseconds(250));
    EXPECT_TRUE(quic::test_tools::Eventually([&] {
      return channel_->HeartbeatTasks() == 1 && channel_->ReconnectTasks() == 0;
    }));
    EXPECT_EQ(channel_->ReportTasks(), 1);
  }
  // The first start and three reconnects.
  EXPECT_EQ(server_->Count("call Control.Auth"), 4u);
}

TEST_F(ControlChannelGoTest, ReplacedClientAndStreamAreClosedAfterTheSwap) {
  StartServer();
  MakeChannel(Settings());
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat conn=1"));
  // A lookup that is never answered keeps the old client in use.
  base::Error lookup;
  // The call blocks until its client is closed, so it needs a thread of its own.
  std::thread pending([&] { lookup = channel_->LookupIP("silent.test").error(); });
  ASSERT_TRUE(server_->WaitForPrefix("call Control.LookupIP host=silent.test conn=1"));
  // An error answer leaves the old stream open on the server's side.
  server_->Command("failhb 1");
  ASSERT_GE(AdvanceUntil(Logged("heartbeat failed: heartbeat: refused"), kCtlLongWait),
            base::Duration());
  ASSERT_GE(AdvanceUntil(Saw("call Control.Auth token_ok=true"), kCtlLongWait),
            base::Duration());
  // (The server keeps its side until the unanswered call returns, so count at the client.)
  EXPECT_TRUE(quic::test_tools::Eventually([&] { return counter_->open.load() == 1; }));
  // Closing the old client is what ends the lookup: the test moves the clock by about 0.7 s, well
  // short of the 5 s time-out.
  pending.join();
  EXPECT_EQ(lookup.Text(), "connection is shut down");
}

TEST_F(ControlChannelGoTest, ReconnectGivesUpAfterTheLimit) {
  StartServer();
  ControlSettings s = Settings();
  s.MaxReconnectTimeout = base::Duration::Seconds(2);
  MakeChannel(s);
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat conn=1"));
  server_->Stop();
  ASSERT_GE(AdvanceUntil(Logged("heartbeat failed: "), kCtlLongWait), base::Duration());
  base::Duration took = AdvanceUntil(
      [&] {
        std::lock_guard l(hookMu_);
        return !closeReasons_.empty();
      },
      kCtlLongWait, base::Duration::Milliseconds(100));
  // Attempts fall at 0.5, 1.0, 1.5 and 2.0 s. The last is not past the limit and still dials; the
  // check at 2.5 s gives up, so about 2.5 s is expected.
  EXPECT_GE(took, base::Duration::Seconds(2));
  EXPECT_LE(took, base::Duration::Milliseconds(2700));
  EXPECT_GE(LogCount("control conn dial failed: "), 3u);
  std::lock_guard l(hookMu_);
  EXPECT_EQ(closeReasons_, std::vector<std::string>{"reconnect timeout"});
}

TEST_F(ControlChannelGoTest, NewSessionsAreReportedOnStreamsOfTheirOwn) {
  StartServer();
  MakeChannel(Settings());
  auto bonding = Session(0xabc);
  // Queued before the start, so the report task must find it on its first look at the queue.
  // Connection 1 is the control stream, which makes the report connection 2.
  ASSERT_TRUE(sessions_->TrySend(bonding));
  ASSERT_FALSE(Start());
  ASSERT_TRUE(server_->WaitForPrefix("call Control.ReportNewSession session=abc token_ok=true conn=2"));
  ASSERT_TRUE(server_->WaitForPrefix("closed 2"));
  EXPECT_TRUE(quic::test_tools::Eventually([&] { return LogCount("report session abc success") == 1; }));
  EXPECT_EQ(bonding->StreamsOpened(), 1);
}

TEST_F(ControlChannelGoTest, ReportsOfEndedSessionsAreDroppedOthersRetried) {
  StartServer();
  MakeChannel(Settings());
  // Both sessions fail to open a stream, but this one is no longer active and is dropped after one
  // attempt, while the other goes back into the queue.
  auto ended = Session(0xdead);
  ended->EndByPeer(base::Error::New("session closed by peer"));
  auto refusing = Session(0xbeef);
  refusing->RefuseOpens(base::Error::New("too many streams"));
  ASSERT_TRUE(sessions_->TrySend(ended));
  ASSERT_TRUE(sessions_->TrySend(refusing));
  ASSERT_FALSE(Start());
  // Three attempts take two pauses of 500 ms between them.
  ASSERT_GE(AdvanceUntil([&] { return refusing->OpenAttempts() >= 3; }, kCtlLongWait,
                         base::Duration::Milliseconds(50)),
            base::Duration());
  EXPECT_EQ(ended->OpenAttempts(), 1);
  EXPECT_EQ(LogCount("report session dead dropped: session ended"), 1u);
  EXPECT_GE(LogCount("report session failed: too many streams"), 3u);
}

TEST_F(ControlChannelGoTest, AuthFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string token, authCode, want;
  };
  const std::vector<Case> cases = {
      {"refused", {}, "wrong", "", "auth failed: token refused"},
      {"no AuthCode ability", {"-ability", ""}, kToken, "code-S3CRET",
       "auth failed: not support AuthCode"},
      {"AuthCode among other words", {"-ability", "Bonding AuthCode x"}, kToken, "code", ""},
      {"ability not read without a code", {"-ability", ""}, kToken, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so the count of authentication calls below starts at zero.
    server_ = std::make_unique<test_tools::GoControlServer>();
    StartServer(c.flags);
    ControlSettings s = Settings();
    s.Token = c.token;
    s.AuthCode = c.authCode;
    MakeChannel(s);
    base::Error e = Start();
    EXPECT_EQ(e.Text(), c.want);
    // A refused authentication must not leave a heartbeat task behind, or it would go on to
    // reconnect.
    EXPECT_EQ(channel_->HeartbeatTasks(), c.want.empty() ? 1 : 0);
    EXPECT_EQ(server_->Count("call Control.Auth"), 1u);
    // running_ is still true here, so the channel's own stop has to end the tasks.
    channel_.reset();
  }
  for (const auto& e : log_.Entries()) {
    EXPECT_EQ(e.msg.find("S3CRET"), std::string::npos) << e.msg;
  }
}

TEST_F(ControlChannelGoTest, SilentGatewayTimesOutAfterTheWait) {
  StartServer();
  ControlSettings s = Settings();
  s.Token = "silent";
  MakeChannel(s);
  std::atomic<bool> done{false};
  base::Error got;
  // Start blocks until the time-out and holds lock_ meanwhile. It needs its own thread so that
  // this one can move the clock, and done must not take that lock.
  std::thread start([&] {
    got = Start();
    done = true;
  });
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Auth"));
  base::Duration took = AdvanceUntil([&] { return done.load(); }, kCtlLongWait,
                                     base::Duration::Milliseconds(100));
  // Joined before got is read, since the other thread writes it.
  start.join();
  EXPECT_EQ(got.Text(), "auth timeout");
  EXPECT_GE(took, base::Duration::Seconds(5));
  EXPECT_LE(took, base::Duration::Milliseconds(5200));
  EXPECT_EQ(channel_->HeartbeatTasks(), 0);
}

TEST_F(ControlChannelGoTest, LookupAndStatus) {
  StartServer();
  MakeChannel(Settings(1));
  ASSERT_FALSE(Start());
  auto ips = channel_->LookupIP("v4.test");
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  ASSERT_EQ(ips->size(), 2u);
  // The IPv4 address arrives in its 16-byte form and is passed on at that length, yet prints in
  // dotted form.
  EXPECT_EQ((*ips)[0].Bytes().size(), 16u);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.1");
  EXPECT_EQ((*ips)[1].String(), "2001:db8::1");
  EXPECT_EQ(channel_->LookupIP("other.test").error().Text(), "lookup other.test: no address");
  EXPECT_EQ(channel_->GetServerStatus().Text(), "status: busy");

  std::atomic<bool> done{false};
  base::Error got;
  std::thread lookup([&] {
    got = channel_->LookupIP("silent.test").error();
    done = true;
  });
  ASSERT_TRUE(server_->WaitForPrefix("call Control.LookupIP host=silent.test"));
  base::Duration took = AdvanceUntil([&] { return done.load(); }, kCtlLongWait,
                                     base::Duration::Milliseconds(100));
  lookup.join();
  EXPECT_EQ(got.Text(), "lookup timeout");
  EXPECT_GE(took, base::Duration::Seconds(5));
}

TEST_F(ControlChannelGoTest, ModeOneMakesNoCallAndNeverReconnects) {
  StartServer();
  MakeChannel(Settings(1));
  // Stays in the queue: Init starts the report task in mode 0 alone.
  ASSERT_TRUE(sessions_->TrySend(Session(0xabc)));
  ASSERT_FALSE(Start());
  // The stream's header goes out with the first call.
  ASSERT_TRUE(channel_->LookupIP("v4.test").ok());
  ASSERT_EQ(server_->Count("conn 1"), 1u);
  server_->Command("drop");
  ASSERT_TRUE(server_->WaitForPrefix("closed 1"));
  // The client learns of the drop in its own time, so the first lookups may still fail in another
  // way.
  EXPECT_TRUE(quic::test_tools::Eventually([&] {
    auto r = channel_->LookupIP("v4.test");
    return !r.ok() && r.error().Text() == "connection is shut down";
  }));
  // The predicate never holds, so the full 3 s pass: 15 heartbeat periods or 6 reconnect pauses,
  // enough for a task that should not exist to show itself. The result is -1 and is ignored.
  AdvanceUntil([] { return false; }, base::Duration::Seconds(3), base::Duration::Milliseconds(100),
               std::chrono::milliseconds(2));
  for (const auto& l : server_->Lines()) {
    if (l.rfind("call ", 0) == 0) {
      EXPECT_EQ(l, "call Control.LookupIP host=v4.test conn=1");
    }
  }
  // Still one connection after the drop, so nothing has dialled again.
  EXPECT_EQ(server_->Count("conn "), 1u);
  EXPECT_EQ(channel_->HeartbeatTasks() + channel_->ReportTasks() + channel_->ReconnectTasks(), 0);
}

TEST_F(ControlChannelGoTest, PrivateModeAuthenticatesBeatsAndReportsNothing) {
  StartServer();
  ControlSettings s = Settings(2);
  s.KeyID = "key-1";
  s.CipherText = "cipher";
  s.Signature = "sign";
  MakeChannel(s);
  ASSERT_TRUE(sessions_->TrySend(Session(0xabc)));
  ASSERT_FALSE(Start());
  ASSERT_TRUE(
      server_->WaitForPrefix("call Control.PradexAuth keyid=key-1 cipher_ok=true sign_ok=true conn=1"));
  ASSERT_TRUE(server_->WaitForPrefix("call Control.Heartbeat conn=1"));
  // The beat waited for here is the second one, which shows that the period runs in this mode too.
  // It also gives a report task, had one been started, time to send its call.
  ASSERT_GE(AdvanceUntil(Saw("call Control.Heartbeat conn=1"), kCtlLongWait), base::Duration());
  EXPECT_EQ(server_->Count("call Control.ReportNewSession"), 0u);
  EXPECT_EQ(server_->Count("call Control.Auth"), 0u);
  EXPECT_EQ(channel_->ReportTasks(), 0);
}

}  // namespace
}  // namespace corvane::core
