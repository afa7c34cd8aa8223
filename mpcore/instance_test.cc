/*
 * Runs StartInstance and Instance over fake sessions and a manual clock, so dial failures, retry
 * pauses and session closes can be counted exactly. Each test builds an InstanceRig, feeds it a
 * config from InstanceRigConfig and then reads the dialer's counters, the pool or the texts the
 * instance gives. The tests cover the retry limit and pause, a second start, stopping twice,
 * credentials kept out of logs and config texts, and the report callback that outlasts one
 * instance.
 */
#include "mpcore/instance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log_capture.h"
#include "mpcore/test_tools/fake_transport.h"
#include "quic/test_tools/eventually.h"

namespace corvane::core {
namespace {

using transport::testing::FakeSessionDialer;

// A pool over fake sessions, rule tables of its own and a manual clock.
struct InstanceRig {
  // Declared first because the dialer's initializer takes the clock, and the pool's takes the
  // dialer and the rules. Destruction runs the other way, so the pool goes while all three still
  // exist.
  base::ManualClock clock;
  std::shared_ptr<FakeSessionDialer> dialer = std::make_shared<FakeSessionDialer>(0x1001, clock);
  rule::RuleTables rules;
  transport::Pool pool{dialer, &rules};

  // The pause defaults to zero. With a longer one a retry waits on the manual clock, so another
  // thread has to advance it, as UnlimitedAttemptsPauseAfterAQuickFailure does.
  InstanceOptions Options(base::Duration retryPause = base::Duration()) {
    InstanceOptions o;
    o.pool = &pool;
    o.clock = &clock;
    o.rules = &rules;
    o.retryPause = retryPause;
    return o;
  }
};

// Mode 1 starts without an authentication call, and a maxRetry of 0 sets no limit on attempts.
// Each credential field gets its own distinct text, so a leak can be traced to its field.
Config InstanceRigConfig(int mode, int maxRetry) {
  Config c;
  c.Mode = mode;
  c.PaaSConfig.Token = "s3cr3t-T0K";
  c.PradexConfig = {"k3y-ID", "c1pher-TXT", "s1gn-ATURE"};
  c.ProxyConfig.AuthCode = "c0de-S3CRET";
  c.ProxyConfig.QuindleToken = "qd-T0KEN";
  c.ProxyConfig.EncryptSign = "3nc-S1GN";
  c.TransportConfig.MultipathServer = {"10.0.0.1:443", "10.0.0.2:443"};
  c.TransportConfig.MaxRetryTimes = maxRetry;
  return c;
}

// Must list the credential texts of InstanceRigConfig exactly. A credential added there but not
// here would go unchecked by NoCredentialInTheConfigTexts.
const char* const kInstanceRigSecrets[] = {"s3cr3t-T0K",  "k3y-ID",   "c1pher-TXT", "s1gn-ATURE",
                                           "c0de-S3CRET", "qd-T0KEN", "3nc-S1GN"};

TEST(InstanceStart, LimitedAttemptsReturnTheLastErrorAndPoolNothing) {
  InstanceRig rig;
  int n = 0;
  // With -1 the failures outlast the three attempts that the retry limit allows.
  rig.dialer->Fail(base::Error::New("unreachable"), -1);
  // Each attempt's dial error is its own; the third one comes back.
  auto inst = StartInstance(
      InstanceRigConfig(1, 3), [&](base::Error) { ++n; }, rig.Options());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), "unreachable");
  EXPECT_EQ(rig.dialer->Dials(), 3);
  // Asking the pool with the same transport settings shows whether a failed start left a session
  // behind.
  auto cid = rig.pool.GetConnectionID(InstanceRigConfig(1, 3).TransportConfig);
  ASSERT_FALSE(cid.ok());
  EXPECT_EQ(cid.error().Text(), "no availiable connection");
}

TEST(InstanceStart, UnlimitedAttemptsPauseAfterAQuickFailure) {
  InstanceRig rig;
  constexpr int kFailures = 4;
  rig.dialer->Fail(base::Error::New("refused at once"), kFailures);
  // The result needs some value before the thread assigns the real one. It is read again only
  // after the join.
  base::Result<std::shared_ptr<Instance>> inst = base::Error::New("not run");
  const base::Time t0 = rig.clock.Now();
  std::thread starter([&] {
    inst = StartInstance(InstanceRigConfig(1, 0), nullptr, rig.Options(base::Duration::Seconds(1)));
  });
  // Each failed attempt waits a second of the clock before the next one: no attempt follows
  // until the clock moves.
  for (int i = 1; i <= kFailures; ++i) {
    // A pending wait on the clock shows that the starter has failed its attempt and is now in the
    // pause. Advancing before that would move time with nobody waiting, and the pause would then
    // end later than the test expects.
    ASSERT_TRUE(quic::test_tools::Eventually([&] { return rig.clock.Pending() > 0; }));
    EXPECT_EQ(rig.dialer->Dials(), i);
    // At 999 ms the pause has 1 ms left, so the dial count must not move yet. The next advance
    // completes the second and lets the next attempt go.
    rig.clock.Advance(base::Duration::Milliseconds(999));
    EXPECT_EQ(rig.dialer->Dials(), i);
    rig.clock.Advance(base::Duration::Milliseconds(1));
  }
  starter.join();
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  // Four failures and the attempt that succeeds make five dials, with one second of clock time
  // after each failure, so four seconds in all.
  EXPECT_EQ(rig.dialer->Dials(), kFailures + 1);
  EXPECT_EQ(rig.clock.Now() - t0, base::Duration::Seconds(kFailures));
  EXPECT_TRUE((*inst)->IsRunning());
}

TEST(InstanceStart, NoAuthModeStartsOnceTheControlStreamIsDialled) {
  InstanceRig rig;
  auto inst = StartInstance(InstanceRigConfig(1, 3), nullptr, rig.Options());
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_TRUE((*inst)->IsRunning());
  ASSERT_EQ(rig.dialer->Sessions().size(), 1u);
  EXPECT_EQ(rig.dialer->Last()->StreamsOpened(), 1);
  // Mode 1 makes no call: nothing is written on the control stream.
  auto peer = rig.dialer->Last()->TakePeer();
  ASSERT_TRUE(peer.conn);
  // A deadline at the clock's present makes the read fail instead of waiting when no bytes are
  // there.
  peer.conn->SetReadDeadline(rig.clock.Now());
  uint8_t b[16];
  EXPECT_FALSE(peer.conn->Read(b, sizeof b).ok());
}

TEST(InstanceStart, RunningInstanceRefusesASecondStart) {
  InstanceRig rig;
  auto inst = StartInstance(InstanceRigConfig(1, 3), nullptr, rig.Options());
  ASSERT_TRUE(inst.ok());
  base::Error e = (*inst)->Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "instance already started");
  EXPECT_TRUE((*inst)->IsRunning());
  // The refused start must leave the running session alone: no new dial and no close.
  EXPECT_EQ(rig.dialer->Dials(), 1);
  EXPECT_EQ(rig.dialer->Last()->CloseCalls(), 0);
}

TEST(InstanceStart, StopTwiceAndTheStoppedAnswers) {
  InstanceRig rig;
  // One rule makes DumpRules non-empty while the instance runs, so the empty answer after Stop
  // comes from the stop and not from empty tables.
  rig.rules.AddRules({rule::NativeRule{}});
  auto inst = StartInstance(InstanceRigConfig(1, 3), nullptr, rig.Options());
  ASSERT_TRUE(inst.ok());
  Instance& in = **inst;
  EXPECT_NE(in.Dump("CID", ""), "");
  EXPECT_NE(in.DumpRules(), "");
  EXPECT_NE(in.ShowConfig().find("\"ready\": true"), std::string::npos);
  EXPECT_FALSE(in.Stop());
  EXPECT_FALSE(in.IsRunning());
  EXPECT_EQ(rig.dialer->Last()->CloseCalls(), 1);
  // A second Stop succeeds too, but must not close the session again.
  EXPECT_FALSE(in.Stop());
  EXPECT_EQ(rig.dialer->Last()->CloseCalls(), 1);
  EXPECT_EQ(in.Dump("CID", ""), "");
  EXPECT_EQ(in.Dump("", ""), "");
  EXPECT_EQ(in.DumpRules(), "");
  EXPECT_NE(in.ShowConfig().find("\"ready\": false"), std::string::npos);
}

TEST(InstanceStart, NoCredentialInTheConfigTexts) {
  InstanceRig rig;
  // The capture has to exist before StartInstance, because the config line is logged during the
  // start.
  base::LogCapture logs(base::LogLevel::kDebug);
  auto inst = StartInstance(InstanceRigConfig(1, 3), nullptr, rig.Options());
  ASSERT_TRUE(inst.ok());
  std::string all = (*inst)->GetConfig() + "\n" + (*inst)->ShowConfig() + "\n";
  bool sawConfigLine = false;
  for (const auto& m : logs.Messages()) {
    all += m + "\n";
    // rfind with position 0 matches only at the start of the message, so this is a prefix test.
    sawConfigLine |= m.rfind("instance config: {Mode:1 PaaSConfig:0x", 0) == 0;
  }
  EXPECT_TRUE(sawConfigLine) << all;
  // Shows that the settings really were printed. Without this the search for secrets would also
  // pass on empty texts.
  EXPECT_NE(all.find("{SessionNum:1 Server:[10.0.0.1:443 10.0.0.2:443] QuicConfig:{"),
            std::string::npos)
      << all;
  for (const char* secret : kInstanceRigSecrets) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
}

TEST(InstanceStart, PathLinesReachTheStoredReportCallback) {
  InstanceRig rig;
  std::mutex mu;
  std::vector<std::string> got;
  Config c = InstanceRigConfig(1, 3);
  c.ReportVarnel = [&](const std::string& topic, const std::string& endpoint,
                       const std::string& msg) {
    // The callback can run on another thread than the test's, so got is touched only under mu.
    std::lock_guard<std::mutex> l(mu);
    got.push_back(topic + "|" + endpoint + "|" + msg);
    return base::Error();
  };
  auto first = StartInstance(c, nullptr, rig.Options());
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Stop());
  // A later start without a callback keeps the stored one, and installs its own hook.
  auto second = StartInstance(InstanceRigConfig(1, 3), nullptr, rig.Options());
  ASSERT_TRUE(second.ok());
  quic::ReportVarnel("path 1 potentially failed");
  // Delivery may come after ReportVarnel returns, so the test polls for the first record.
  EXPECT_TRUE(quic::test_tools::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !got.empty();
  }));
  // Sending without a callback reports no error, and the list below must still hold just the one
  // path line.
  EXPECT_FALSE((*second)->SendVarnelMsg("not sent: this instance has no callback"));
  std::lock_guard<std::mutex> l(mu);
  // A path line arrives with empty topic and endpoint, hence the two bars in front.
  EXPECT_EQ(got, std::vector<std::string>{"||path 1 potentially failed"});
}

TEST(InstanceStart, ShowConfigOfTheExampleSettings) {
  InstanceRig rig;
  Config c = InstanceRigConfig(1, 3);
  auto q = std::make_shared<quic::Config>();
  q->AggregatedIfaces["eth0"].Priority = 64;
  q->CongestionControl = "bbr";
  c.TransportConfig.QuicConfig = q;
  rig.dialer->Fail(base::Error::New("unreachable"), -1);
  // Built but not started, so "ready" is false and, with no session, the CID is 0.
  Instance in(c, nullptr, rig.Options());
  EXPECT_EQ(in.ShowConfig(),
            "{\n\t\"ready\": false,\n\t\"Gateway\": \"10.0.0.1:443\",\n"
            "\t\"GatewayList\": \"10.0.0.1:443,10.0.0.2:443\",\n\t\"Interfaces\": [\n"
            "\t\t\"eth0:64\"\n\t],\n\t\"CongestionAlgo\": \"bbr\",\n\t\"CID\": \"0\"\n}");
}

}  // namespace
}  // namespace corvane::core
