// The pool over fake sessions: reuse and proportions, per-mode settings, pruning, the new-session
// queue, dumps, the lock held through a handshake.
#include "mpcore/transport/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/log_capture.h"
#include "mpcore/test_tools/fake_transport.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/sch_policy.h"

namespace corvane::transport {
namespace {

using rule::SpeedMode;
using testing::FakeSession;
using testing::FakeSessionDialer;

Config PoolTestConfig(int sessionNum = 1) {
  Config c;
  c.SessionNum = sessionNum;
  c.MultipathServer = {"127.0.0.1:4433", "127.0.0.1:4434"};
  EXPECT_FALSE(FillDefaults(c));
  return c;
}

// A pool over its own fake dialer and rules engine.
struct PoolFixture {
  explicit PoolFixture(uint64_t seed = 1, uint64_t firstCID = 0x1001)
      : dialer(std::make_shared<FakeSessionDialer>(firstCID)), pool(dialer, &rules) {
    pool.Seed(seed);
  }
  std::shared_ptr<FakeSession> SessionOf(const Connection& c) {
    for (auto& s : dialer->Sessions()) {
      if (s->GetConnectionID() == c.AssociatedCID()) return s;
    }
    return nullptr;
  }
  // The connection IDs the rules engine lists for `action`'s mode.
  std::vector<uint64_t> RuleCIDs(rule::NativeRuleAction action) {
    rule::NativeRule r;
    r.Action = action;
    r.Key.DstIPCIDR = "192.0.2." + std::to_string(static_cast<int>(action));
    (void)rules.AddRules({r});
    auto got = rules.GetRules({r});
    std::vector<uint64_t> out;
    if (got.ok() && !got->empty()) {
      for (const auto& c : (*got)[0].Cid) out.push_back(c.Cid);
    }
    return out;
  }

  rule::RuleTables rules;
  std::shared_ptr<FakeSessionDialer> dialer;
  Pool pool;
};

std::vector<std::string> PoolLogLines(const base::LogCapture& log, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

TEST(TransportConfigTest, DefaultsAndRefusals) {
  Config c;
  c.MultipathServer = {"127.0.0.1:1"};
  ASSERT_FALSE(FillDefaults(c));
  ASSERT_TRUE(c.TlsConfig && c.QuicConfig);
  EXPECT_FALSE(c.TlsConfig->InsecureSkipVerify);
  EXPECT_EQ(c.QuicConfig->HandshakeTimeout, base::Duration::Seconds(5));
  EXPECT_EQ(c.QuicConfig->IdleTimeout, base::Duration::Seconds(30));
  EXPECT_TRUE(c.QuicConfig->KeepAlive);
  EXPECT_TRUE(c.QuicConfig->CreatePaths);
  // Given settings stay.
  auto q = std::make_shared<quic::Config>();
  q->IdleTimeout = base::Duration::Seconds(7);
  c.QuicConfig = q;
  ASSERT_FALSE(FillDefaults(c));
  EXPECT_EQ(c.QuicConfig, q);

  Config empty;
  EXPECT_EQ(FillDefaults(empty).Text(),
            "transport config: no gateway address (MultipathServer is empty)");
  Config zero;
  zero.MultipathServer = {"127.0.0.1:1"};
  zero.SessionNum = 0;
  EXPECT_EQ(FillDefaults(zero).Text(), "transport config: SessionNum 0 is below 1");
  EXPECT_FALSE(zero.QuicConfig);
  // The pool refuses the same settings rather than dividing by nothing.
  PoolFixture f;
  EXPECT_EQ(f.pool.Dial(zero, SpeedMode::kGlobal, kStreamConn, false).error().Text(),
            "transport config: SessionNum 0 is below 1");
  EXPECT_EQ(f.dialer->Dials(), 0);
}

TEST(PoolTest, OneSessionPerModeIsReusedWhileItLives) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  base::LogCapture log(base::LogLevel::kDebug);
  for (int i = 0; i < 20; ++i) {
    auto conn = f.pool.Dial(c, SpeedMode::kBonding, i % 2 ? kDatagramConn : kStreamConn, false);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ((*conn)->AssociatedCID(), 0x1001u);
    EXPECT_EQ((*conn)->RemoteAddr().String(), "127.0.0.1:4433");
  }
  ASSERT_EQ(f.dialer->Dials(), 1);
  auto s = f.dialer->Last();
  EXPECT_EQ(s->StreamsOpened(), 10);
  EXPECT_EQ(s->FlowsOpened(), 10);
  EXPECT_EQ(s->DialedAddrs(), c.MultipathServer);
  EXPECT_EQ(PoolLogLines(log, "[MpCore] reuse").size(), 19u);
  EXPECT_THAT(log.Messages(),
              ::testing::Contains("[MpCore] reuse Bonding SpeedMode connection index 0 CID 1001"));
  EXPECT_THAT(
      log.Messages(),
      ::testing::Contains("[MpCore] Dial to [127.0.0.1:4433 127.0.0.1:4434] for Bonding SpeedMode, "
                          "EnablePriority:false"));
  EXPECT_THAT(log.Messages(),
              ::testing::Contains("[MpCore] Bonding SpeedMode create new connection ok, CID 1001"));
}

// With k of SessionNum slots filled, a flow dials with probability (SessionNum - k) / SessionNum:
// the index is drawn over the slots, not over the sessions there are.
TEST(PoolTest, ThreeSlotsFillInProportionThenAlwaysReuse) {
  constexpr int kTrials = 300;
  for (int pooled : {1, 2}) {
    int dialled = 0;
    for (int t = 0; t < kTrials; ++t) {
      PoolFixture f(1000 + t);
      Config c = PoolTestConfig(3);
      while (f.dialer->Dials() < pooled) {
        ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
      }
      const int before = f.dialer->Dials();
      ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
      dialled += f.dialer->Dials() - before;
    }
    // Expected 200 and 100; the bounds are four standard deviations (about 33 and 33).
    const double expected = kTrials * (3.0 - pooled) / 3.0;
    EXPECT_NEAR(dialled, expected, 33) << pooled << " pooled";
  }

  PoolFixture f(7);
  Config c = PoolTestConfig(3);
  f.dialer->KeepPeers(false);
  int flows = 0;
  while (f.dialer->Dials() < 3 && flows < 300) {
    ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
    ++flows;
  }
  ASSERT_EQ(f.dialer->Dials(), 3);
  std::map<uint64_t, int> perSession;
  for (int i = 0; i < 300; ++i) {
    auto conn = f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false);
    ASSERT_TRUE(conn.ok());
    ++perSession[(*conn)->AssociatedCID()];
  }
  EXPECT_EQ(f.dialer->Dials(), 3);
  // Seeded once, the draws spread over the three sessions.
  ASSERT_EQ(perSession.size(), 3u);
  for (auto [cid, n] : perSession) EXPECT_NEAR(n, 100, 35) << std::hex << cid;
}

TEST(PoolTest, SameSeedSameChoices) {
  auto choices = [](uint64_t seed) {
    PoolFixture f(seed);
    f.dialer->KeepPeers(false);
    Config c = PoolTestConfig(4);
    std::vector<uint64_t> out;
    for (int i = 0; i < 40; ++i) {
      out.push_back(
          f.pool.Dial(c, SpeedMode::kRedundant, kStreamConn, false).value()->AssociatedCID());
    }
    return out;
  };
  EXPECT_EQ(choices(42), choices(42));
  EXPECT_NE(choices(42), choices(43));
}

// Global takes the template as it is; the other modes a copy with the mode's scheduler settings.
TEST(PoolTest, EachModeDialsWithItsSchedulerSettings) {
  struct Want {
    SpeedMode mode;
    bool priority;
    bool changed;  // CreatePaths and CheckLatestRTT on
    int64_t schMode;
    bool enhancedDatagram;
  };
  using P = quic::SchPolicy;
  const int64_t kTemplateSch = static_cast<int64_t>(P::kECF);
  const Want table[] = {
      {SpeedMode::kGlobal, false, false, kTemplateSch, true},
      {SpeedMode::kGlobal, true, false, kTemplateSch, true},
      {SpeedMode::kBonding, false, true, static_cast<int64_t>(P::kLowerRTTFirst), true},
      {SpeedMode::kBonding, true, true, static_cast<int64_t>(P::kPriorityBasedBonding), true},
      {SpeedMode::kFastSwitching, false, true, static_cast<int64_t>(P::kFastSwitching), false},
      {SpeedMode::kFastSwitching, true, true, static_cast<int64_t>(P::kPriorityBasedFastSwitching),
       false},
      {SpeedMode::kRedundant, false, true, static_cast<int64_t>(P::kRedundant), false},
      {SpeedMode::kRedundant, true, true, static_cast<int64_t>(P::kRedundant), false},
      {SpeedMode::kDirect, true, false, kTemplateSch, true},
      {static_cast<SpeedMode>(9), true, false, kTemplateSch, true},
  };
  for (const Want& w : table) {
    PoolFixture f;
    Config c = PoolTestConfig(1);
    auto tmpl = std::make_shared<quic::Config>();
    tmpl->CreatePaths = false;
    tmpl->CheckLatestRTT = false;
    tmpl->SchMode = kTemplateSch;
    tmpl->EnableEnhancedDatagram = true;
    tmpl->IdleTimeout = base::Duration::Seconds(11);
    c.QuicConfig = tmpl;
    c.EnablePriority = w.priority;
    ASSERT_TRUE(f.pool.Dial(c, w.mode, kStreamConn, w.priority).ok());
    quic::Config got = f.dialer->Last()->DialedConfig();
    SCOPED_TRACE(::testing::Message() << rule::ToString(w.mode) << " priority " << w.priority);
    EXPECT_EQ(got.CreatePaths, w.changed);
    EXPECT_EQ(got.CheckLatestRTT, w.changed);
    EXPECT_EQ(got.SchMode, w.schMode);
    EXPECT_EQ(got.EnableEnhancedDatagram, w.enhancedDatagram);
    EXPECT_EQ(got.IdleTimeout, base::Duration::Seconds(11));
    EXPECT_EQ(f.dialer->Last()->DialedTLS(), c.TlsConfig);
    // The shared template is never written.
    EXPECT_FALSE(tmpl->CreatePaths);
    EXPECT_EQ(tmpl->SchMode, kTemplateSch);
  }

  // A Bonding flow never gets a stream on the Global session.
  PoolFixture f;
  Config c = PoolTestConfig(1);
  auto g = f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).value()->AssociatedCID();
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).value()->AssociatedCID(), g);
  }
  EXPECT_EQ(f.dialer->Dials(), 2);
}

// A configuration that skipped FillDefaults dials with the defaults but is not written.
TEST(PoolTest, MissingSettingsAreDefaultedPerDialNotStored) {
  PoolFixture f;
  Config c;
  c.MultipathServer = {"gw.example:443"};
  auto conn = f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false);
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(c.TlsConfig);
  EXPECT_FALSE(c.QuicConfig);
  ASSERT_TRUE(f.dialer->Last()->DialedTLS());
  EXPECT_FALSE(f.dialer->Last()->DialedTLS()->InsecureSkipVerify);
  EXPECT_EQ(f.dialer->Last()->DialedConfig().HandshakeTimeout, base::Duration::Seconds(5));
  // A gateway given by name leaves the connection's remote address empty.
  EXPECT_EQ((*conn)->RemoteAddr().String(), base::net::UDPAddr{}.String());
}

TEST(PoolTest, SessionEndedByPeerIsReportedOnceUnregisteredAndClosed) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  std::vector<std::string> reported;
  f.pool.RegisterErrorHandler([&](base::Error e) { reported.push_back(e.Text()); });
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  auto bonding = f.dialer->Sessions()[0];
  EXPECT_EQ(f.RuleCIDs(rule::NativeRuleAction::kBonding), std::vector<uint64_t>{0x1001});

  bonding->EndByPeer(base::Error::New("close session by controller"));
  EXPECT_TRUE(reported.empty());  // noticed only at the next dial
  // A dial of another mode finds it.
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  EXPECT_EQ(reported, std::vector<std::string>{"close session by controller"});
  EXPECT_TRUE(f.RuleCIDs(rule::NativeRuleAction::kBonding).empty());
  EXPECT_EQ(bonding->CloseCalls(), 1);
  EXPECT_EQ(bonding->CloseReason().Text(), "close inactive connection");
  EXPECT_EQ(f.pool.Dump(c, "CID", ""), "Global           : 1002\n");

  // Later dials neither report it again nor reuse it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
  }
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(bonding->CloseCalls(), 1);
  EXPECT_EQ(f.dialer->Dials(), 3);
  EXPECT_EQ(f.RuleCIDs(rule::NativeRuleAction::kBonding), std::vector<uint64_t>{0x1003});
}

TEST(PoolTest, NewSessionQueueTakesNonGlobalSessionsWithoutWaiting) {
  PoolFixture f;
  f.dialer->KeepPeers(false);
  Config c = PoolTestConfig(1);
  auto chan = std::make_shared<SessionChan>(100);
  f.pool.RegisterSessionChan(chan);
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  EXPECT_EQ(chan->Size(), 0u);
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
  ASSERT_EQ(chan->Size(), 1u);
  EXPECT_EQ((*chan->TryRecv())->GetConnectionID(), 0x1002u);

  // Fill the queue with 100 unread sessions (each ended so that the next dial makes another).
  for (int i = 0; i < 100; ++i) {
    f.dialer->Last()->EndByPeer(base::Error::New("idle"));
    ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kFastSwitching, kStreamConn, false).ok());
  }
  ASSERT_EQ(chan->Size(), 100u);
  f.dialer->Last()->EndByPeer(base::Error::New("idle"));
  base::LogCapture log(base::LogLevel::kWarning);
  auto conn = f.pool.Dial(c, SpeedMode::kRedundant, kDatagramConn, false);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(PoolLogLines(log, "[MpCore] sessionChan is full").size(), 1u);
  // The session stays pooled and is used.
  EXPECT_EQ((*conn)->AssociatedCID(), f.dialer->Last()->GetConnectionID());
  EXPECT_EQ(f.pool.GetConnectionID(c).value(), f.dialer->Last()->GetConnectionID());
  auto again = f.pool.Dial(c, SpeedMode::kRedundant, kStreamConn, false);
  EXPECT_EQ((*again)->AssociatedCID(), (*conn)->AssociatedCID());

  // A closed queue is not posted to, and says nothing about being full.
  chan->Close();
  log.Clear();
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
  EXPECT_TRUE(PoolLogLines(log, "sessionChan").empty());
}

TEST(PoolTest, DumpsNewestFirstAndFiltered) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  EXPECT_EQ(f.pool.Dump(c, "CID", ""), "");
  for (SpeedMode m : {SpeedMode::kGlobal, SpeedMode::kBonding, SpeedMode::kRedundant}) {
    ASSERT_TRUE(f.pool.Dial(c, m, kStreamConn, false).ok());
  }
  int i = 0;
  for (auto& s : f.dialer->Sessions()) {
    ++i;
    s->SetDumps("paths" + std::to_string(i) + ";", "streams" + std::to_string(i) + ";");
  }
  struct Case {
    std::string_view kind, filter, want;
  };
  const Case cases[] = {
      {"CID", "", "Redundant        : 1003\nBonding          : 1002\nGlobal           : 1001\n"},
      {"CID", "1002", "Bonding          : 1002\n"},
      {"CID", "0x1002", ""},  // does not parse: counts as 0
      {"CID", "zz", ""},
      {"CID", "ffff", ""},
      {"path", "", "paths3;paths2;paths1;"},
      {"stream", "1001", "streams1;"},
      {"", "1003", "paths3;streams3;"},
      {"all", "", "paths3;streams3;paths2;streams2;paths1;streams1;"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(f.pool.Dump(c, k.kind, k.filter), k.want) << k.kind << " " << k.filter;
  }
  Config other = c;
  other.MultipathServer = {"127.0.0.2:1"};
  EXPECT_EQ(f.pool.Dump(other, "CID", ""), "");

  // A filter that does not parse still finds a session whose ID is 0.
  PoolFixture zero(1, 0);
  ASSERT_TRUE(zero.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  EXPECT_EQ(zero.pool.Dump(c, "CID", "not-hex"), "Global           : 0\n");
}

TEST(PoolTest, ConnectionIDPathNumAndStop) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  EXPECT_EQ(f.pool.GetConnectionID(c).error().Text(), "no availiable connection");
  EXPECT_EQ(f.pool.GetEnablePathNum(c), 0);
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
  f.dialer->Last()->SetEnablePathNum(3);
  EXPECT_EQ(f.pool.GetConnectionID(c).value(), 0x1002u);
  EXPECT_EQ(f.pool.GetEnablePathNum(c), 3);

  auto sessions = f.dialer->Sessions();
  sessions[1]->SetCloseResult(base::Error::New("already closing"));
  base::LogCapture log(base::LogLevel::kInfo);
  f.pool.Stop(c);
  for (auto& s : sessions) EXPECT_EQ(s->CloseReason().Text(), "close normally");
  EXPECT_EQ(PoolLogLines(log, "[MpCore] stop client").size(), 1u);
  EXPECT_THAT(log.Messages(), ::testing::Contains("CID 1002 close err:already closing"));
  EXPECT_EQ(PoolLogLines(log, "[MpCore] delete session").size(), 1u);
  EXPECT_EQ(f.pool.GetConnectionID(c).error().Text(), "no availiable connection");
  EXPECT_EQ(f.pool.Dump(c, "CID", ""), "");
  // The rules engine's lists are left as they are.
  EXPECT_EQ(f.RuleCIDs(rule::NativeRuleAction::kBonding), std::vector<uint64_t>{0x1002});
  // The next dial starts afresh.
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  EXPECT_EQ(f.dialer->Dials(), 3);
}

TEST(PoolTest, FailedReuseFallsBackToANewSessionInTheSameCall) {
  for (int type : {kStreamConn, kDatagramConn}) {
    PoolFixture f;
    Config c = PoolTestConfig(1);
    ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, type, false).ok());
    auto refusing = f.dialer->Last();
    refusing->RefuseOpens(base::Error::New("too many open streams"));
    base::LogCapture log(base::LogLevel::kDebug);
    auto conn = f.pool.Dial(c, SpeedMode::kBonding, type, false);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ(f.dialer->Dials(), 2);
    EXPECT_EQ((*conn)->AssociatedCID(), 0x1002u);
    const std::string what = type == kStreamConn ? "openStream" : "openDatagram";
    EXPECT_THAT(log.Messages(), ::testing::Contains("[MpCore] Bonding SpeedMode CID 1001 " + what +
                                                    " failed: too many open streams"));
    // The refusing session lives on, so the mode now holds more than SessionNum sessions.
    EXPECT_EQ(refusing->CloseCalls(), 0);
    EXPECT_EQ(f.pool.Dump(c, "CID", ""), "Bonding          : 1002\nBonding          : 1001\n");
  }
}

TEST(PoolTest, FailedDialsAndBadConnectionTypes) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  f.dialer->Fail(base::Error::New("handshake timeout"));
  base::LogCapture log(base::LogLevel::kError);
  auto r = f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "handshake timeout");
  EXPECT_THAT(log.Messages(),
              ::testing::Contains("[MpCore] Bonding SpeedMode create new connection failed: "
                                  "handshake timeout"));
  EXPECT_EQ(f.pool.Dump(c, "CID", ""), "Global           : 1001\n");

  // A new session with a type that is neither stream nor flow: the session stays pooled.
  auto bad = f.pool.Dial(c, SpeedMode::kRedundant, 7, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid connection type");
  EXPECT_EQ(f.pool.GetConnectionID(c).value(), 0x1002u);
}

TEST(PoolTest, OpenConnOpensAStreamWithoutThePool) {
  FakeSession s(0xabc);
  s.SetLocalAddr(base::net::UDPAddr::Parse("10.1.1.1:5000").value());
  auto conn = OpenConn(s);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->AssociatedCID(), 0xabcu);
  EXPECT_EQ((*conn)->LocalAddr().String(), "10.1.1.1:5000");
  EXPECT_EQ((*conn)->RemoteAddr().String(), base::net::UDPAddr{}.String());
  EXPECT_EQ(s.StreamsOpened(), 1);
  // It checks nothing itself: an ended session gives its own reason.
  s.EndByPeer(base::Error::New("gone"));
  EXPECT_EQ(OpenConn(s).error().Text(), "gone");
}

// The pool lock is held through a handshake: a dial of another mode and a dump wait for it,
// while OpenConn on a session already handed out does not. After the release all complete.
TEST(PoolTest, HandshakeHoldsThePoolLockAndNothingElse) {
  PoolFixture f;
  Config c = PoolTestConfig(1);
  ASSERT_TRUE(f.pool.Dial(c, SpeedMode::kGlobal, kStreamConn, false).ok());
  auto global = f.dialer->Last();

  f.dialer->Hold();
  std::atomic<bool> bondingDone{false}, redundantDone{false}, dumpDone{false};
  std::thread bonding([&] {
    EXPECT_TRUE(f.pool.Dial(c, SpeedMode::kBonding, kStreamConn, false).ok());
    bondingDone = true;
  });
  ASSERT_TRUE(f.dialer->WaitBlocked(1));
  std::thread redundant([&] {
    EXPECT_TRUE(f.pool.Dial(c, SpeedMode::kRedundant, kStreamConn, false).ok());
    redundantDone = true;
  });
  std::string dump;
  std::thread dumper([&] {
    dump = f.pool.Dump(c, "CID", "");
    dumpDone = true;
  });
  // Needs no pool lock.
  auto direct = OpenConn(*global);
  EXPECT_TRUE(direct.ok());
  // The waiting calls have had time to get past the lock if it were free; the dialer sees no
  // second dial and neither returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.dialer->Dials(), 2);
  EXPECT_FALSE(bondingDone || redundantDone || dumpDone);

  f.dialer->Release();
  bonding.join();
  redundant.join();
  dumper.join();
  EXPECT_EQ(f.dialer->Dials(), 3);
  EXPECT_FALSE(dump.empty());
  EXPECT_EQ(f.pool.Dump(c, "CID", "").size(), 3u * 24);
}

}  // namespace
}  // namespace corvane::transport
