/*
 * Drives MpMetricService from the outside: events and setters go in, and results are read back
 * from its getters, the rules engine, recorded statuses, captured logs and the report callback.
 * ServiceTestRig wires these parts around one service, while small helpers build events and count
 * log lines. The service handles events on its own loop, so a test sends an event and then polls
 * with Eventually until the effect shows. Most tests run on a ManualClock; the silent relay test
 * uses the system clock because its timeout has to pass in real time.
 */
#include "mpcore/speedtest/mp_metric_service.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "base/log_capture.h"
#include "base/net/tcp_listener.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/acc_notify_service.h"
#include "mpcore/speedtest/default_listen_udp.h"
#include "mpcore/speedtest/probe_addr.h"
#include "quic/test_tools/eventually.h"

namespace corvane::speedtest {
namespace {

using quic::test_tools::Eventually;

// Records status notifications and swallows the rest. The mutex is needed because the service loop
// can report a status while the test thread polls the list.
class ServiceTestNotifier : public AccNotifyService {
 public:
  void NotifyBestProbeAddr(const BestProbeAddrEvent&) override {}
  void NotifyDisableAcc(const DisableAccEvent&) override {}
  void NotifyEnableAcc(const EnableAccEvent&) override {}
  void NotifyMetricOutput(const MetricOutput&) override {}
  void NotifyStatus(int code, const std::string& text) override {
    std::lock_guard<std::mutex> l(mu);
    statuses.emplace_back(code, text);
  }
  // Returns a copy, so a caller can index and search the list after the lock is released, even
  // while further statuses arrive.
  std::vector<std::pair<int, std::string>> Statuses() {
    std::lock_guard<std::mutex> l(mu);
    return statuses;
  }
  std::mutex mu;
  std::vector<std::pair<int, std::string>> statuses;
};

// A service on its own rules engine, with a notifier installed for the test's length.
struct ServiceTestRig {
  // An empty listen callback is replaced by ListenUDPOn(clock), which puts the sockets on the same
  // clock as the service. "Bonding" is the default mode, so tests can expect its observer after a
  // plain start.
  explicit ServiceTestRig(base::Clock& clock, ListenUDPCallBack listen = {},
                          ReportVarnelCallBack report = {}, std::string data_key = "",
                          base::Duration socks_timeout = base::Duration::Seconds(5))
      : notifier(std::make_shared<ServiceTestNotifier>()) {
    // Installed before the service is built, so a status reported early in its life already finds
    // the notifier.
    RegisterAccNotifyService(notifier);
    MetricServiceOptions o;
    o.clock = &clock;
    o.rules = &rules;
    o.socks_timeout = socks_timeout;
    svc = std::make_unique<MpMetricService>(listen ? listen : ListenUDPOn(clock), report, "Bonding",
                                            data_key, o);
  }
  ~ServiceTestRig() {
    // The service goes first, while the notifier is still registered and the rules still exist;
    // only then is the registration withdrawn.
    svc.reset();
    RegisterAccNotifyService(nullptr);
  }
  // Declared ahead of svc because the options hand the service a plain pointer to it. Members are
  // destroyed in reverse order, so the rules outlive the service in any case.
  rule::RuleTables rules;
  std::shared_ptr<ServiceTestNotifier> notifier;
  std::unique_ptr<MpMetricService> svc;
};

// Counts messages, not occurrences: a message that holds the needle twice adds one.
size_t ServiceLogCount(const base::LogCapture& logs, const std::string& needle) {
  size_t n = 0;
  for (const std::string& m : logs.Messages()) n += m.find(needle) != std::string::npos;
  return n;
}

// The address is loopback, so a test can make up an interface name such as lo-b and still expect
// its socket to open. Tests that need another address overwrite Ip afterwards.
MetricPhyEvent ServiceTestPhy(const std::string& name, bool master, bool up = true) {
  MetricPhyEvent e;
  e.IsMaster = master;
  e.IfName = name;
  e.Status = up;
  e.Ip = "127.0.0.1";
  return e;
}

// Pins the life cycle: repeated starts leave a single loop, Stop returns after that loop has
// ended, and an event queued while stopped survives until the next start.
TEST(MpMetricServiceTest, QuickStartsLaunchOneLoopAndStopEndsAStartedOne) {
  base::ManualClock clock;
  base::LogCapture logs(base::LogLevel::kInfo);
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  // A stop right after a start, before the loop marks itself running, ends that loop.
  s.Start();
  s.Stop();
  // These checks follow Stop without polling, so they hold only if Stop itself waits for the loop
  // to finish.
  EXPECT_FALSE(s.IsStarted());
  EXPECT_FALSE(s.IsRunning());
  // The two counts are compared with each other and not with 1, because a loop stopped this early
  // may or may not have got as far as logging its start.
  EXPECT_EQ(ServiceLogCount(logs, "Exit Service"), ServiceLogCount(logs, "Start Service"));
  logs.Clear();

  s.Start();
  // This second start may come before the loop marks itself running, while the third, after the
  // wait, surely comes later. Both must be refused, hence one "Start Service" and two "already"
  // messages.
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.IsRunning(); }));
  s.Start();
  EXPECT_EQ(ServiceLogCount(logs, "Start Service"), 1u);
  EXPECT_EQ(ServiceLogCount(logs, "Service is running already!"), 2u);
  s.Stop();
  EXPECT_EQ(ServiceLogCount(logs, "Exit Service"), 1u);

  // Stopped: a queued event waits for the next start, which serves again.
  logs.Clear();
  MetricPhyEvent down = ServiceTestPhy("veth-x", false, false);
  s.SentMetricPhyEvent(down);
  // Nothing is logged yet, which shows that sending only queues the event and does not handle it
  // on the caller's thread.
  EXPECT_EQ(ServiceLogCount(logs, "Received phy event"), 0u);
  s.Start();
  ASSERT_TRUE(Eventually([&] { return ServiceLogCount(logs, "Received phy event") == 1; }));
  EXPECT_TRUE(s.IsRunning());
  EXPECT_EQ(s.GetObserverTable().size(), 3u);  // Bonding, Direct, T2ACC again
  s.Stop();
}

TEST(MpMetricServiceTest, ProbeSettersHandTheRulesEngineTheUnion) {
  base::ManualClock clock;
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  s.SetProbeAddrs({"127.0.0.1:9000"});
  s.SetT2AccProbeAddr("127.0.0.2:9100");
  EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.1:9000"));
  EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.2:9100"));
  s.SetProbeAddrs({"127.0.0.3:9000"});
  EXPECT_FALSE(rig.rules.MatchProbeAddr("127.0.0.1:9000"));
  EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.3:9000"));
  EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.2:9100"));
  // An invalid T2ACC text changes nothing.
  s.SetT2AccProbeAddr("127.0.0.2");
  EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.2:9100"));
  EXPECT_EQ(s.GetT2AccProbeAddr(), "127.0.0.2:9100");
}

TEST(MpMetricServiceTest, ProbeAddressValidation) {
  // The port must be plain decimal from 0 to 65535: 65535 passes and 65536 fails, as do an empty
  // port, a plus sign, a leading zero and a trailing letter. A text without a colon is a format
  // error, while ::1:80 gets past that step and is refused for its IP.
  struct Case {
    const char* text;
    ProbeAddrCheck want;
  } cases[] = {
      {"1.2.3.4:8888", ProbeAddrCheck::kOk},    {"1.2.3.4:40000", ProbeAddrCheck::kOk},
      {"1.2.3.4:65535", ProbeAddrCheck::kOk},   {"1.2.3.4:0", ProbeAddrCheck::kOk},
      {"1.2.3.4", ProbeAddrCheck::kFormat},     {"x:1", ProbeAddrCheck::kIP},
      {"1.2.3.4:70000", ProbeAddrCheck::kPort}, {"1.2.3.4:65536", ProbeAddrCheck::kPort},
      {"1.2.3.4:", ProbeAddrCheck::kPort},      {"1.2.3.4:+80", ProbeAddrCheck::kPort},
      {"1.2.3.4:080", ProbeAddrCheck::kPort},   {"1.2.3.4:8a", ProbeAddrCheck::kPort},
      {"::1:80", ProbeAddrCheck::kIP},          {"1.2.3.4:99999999999", ProbeAddrCheck::kPort},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckProbeAddr(c.text), c.want) << c.text;

  base::ManualClock clock;
  base::LogCapture logs(base::LogLevel::kWarning);
  ServiceTestRig rig(clock);
  // Gives the next call a best address to clear. Without it, the check at the end could not tell a
  // cleared address from one that was never set.
  rig.svc->SetBestProbeAddr("9.9.9.9:1");
  // Of the five entries one is kept, three are refused with a warning each, and the empty one is
  // skipped silently. That is why exactly three messages are expected below.
  rig.svc->SetProbeAddrs({"1.2.3.4:8888", "", "1.2.3.4", "x:1", "1.2.3.4:70000"});
  EXPECT_EQ(rig.svc->GetProbeAddrs(), std::vector<std::string>{"1.2.3.4:8888"});
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"[Metric] AddProbeAddr 1.2.3.4 format invalid",
                                      "[Metric] AddProbeAddr x:1 ip invalid",
                                      "[Metric] AddProbeAddr 1.2.3.4:70000 port invalid"}));
  // The setter cleared the best address; the first offer after it wins.
  rig.svc->SetBestProbeAddr("1.2.3.4:8888");
  rig.svc->SetBestProbeAddr("5.5.5.5:1");
  EXPECT_EQ(rig.svc->GetBestProbeAddr(), "1.2.3.4:8888");
}

TEST(MpMetricServiceTest, MasterUpForAnOpenSocketNamesTheMaster) {
  base::ManualClock clock;
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  s.Start();
  // Sent as a non-master first, so that the socket for lo is open before any master is named.
  s.SentMetricPhyEvent(ServiceTestPhy("lo", false));
  ASSERT_TRUE(Eventually([&] { return s.GetConnMgr().Get("lo").ok(); }));
  EXPECT_EQ(s.MasterIfName(), "");
  // The socket already exists, so this event changes only the role. The name has to follow even
  // though there is no socket left to create.
  s.SentMetricPhyEvent(ServiceTestPhy("lo", true));
  EXPECT_TRUE(Eventually([&] { return s.MasterIfName() == "lo"; }));
  // A master-down clears the name, whichever interface it names.
  s.SentMetricPhyEvent(ServiceTestPhy("other", true, false));
  EXPECT_TRUE(Eventually([&] { return s.MasterIfName().empty(); }));
  s.Stop();
}

TEST(MpMetricServiceTest, InvalidModesAreRefusedWithStatus) {
  base::ManualClock clock;
  base::LogCapture logs(base::LogLevel::kWarning);
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  s.Start();
  // The status texts call value 0 Global and value 7 Unspec. Events are served in the order sent,
  // so the two statuses can be told apart by their position.
  for (int mode : {0, 7}) {
    MetricAccEvent e;
    e.Mode = mode;
    e.Status = true;
    s.SentMetricAccEvent(e);
  }
  ASSERT_TRUE(Eventually([&] { return rig.notifier->Statuses().size() == 2; }));
  auto st = rig.notifier->Statuses();
  EXPECT_EQ(st[0].first, -1);
  EXPECT_NE(st[0].second.find("err:invalid mode Global"), std::string::npos) << st[0].second;
  EXPECT_NE(st[1].second.find("err:invalid mode Unspec"), std::string::npos) << st[1].second;
  // Three is the count that a start alone gives, so the refused modes left no entry behind.
  EXPECT_EQ(s.GetAccModes().size(), 3u);
  s.Stop();
  // A mode before any start: status -2.
  s.AddAccMode("Redundant");
  // AddAccMode is called directly and not through the event queue, so its status is already
  // recorded when the call returns and no polling is needed.
  EXPECT_EQ(rig.notifier->Statuses().back(),
            std::make_pair(-2, std::string("add acc mode Redundant failed: service is not "
                                           "running yet")));
}

// Checks the link from a mode to its speed action and then to the system rule that lets the mode's
// own probe packets match.
TEST(MpMetricServiceTest, ModeSocketGetsItsSystemRuleWithItsRealPort) {
  EXPECT_EQ(TransformStringMode("Direct"), rule::NativeRuleAction::kDirect);
  EXPECT_EQ(TransformStringMode("Bonding"), rule::NativeRuleAction::kBonding);
  EXPECT_EQ(TransformStringMode("FastSwitching"), rule::NativeRuleAction::kFastSwitching);
  EXPECT_EQ(TransformStringMode("Redundant"), rule::NativeRuleAction::kRedundant);
  // T2ACC has no action of its own name and shares the Global one.
  EXPECT_EQ(TransformStringMode("T2ACC"), rule::NativeRuleAction::kGlobal);

  base::ManualClock clock;
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  // Set before the start, this is the destination that the rules of both mode sockets must match
  // below.
  s.SetProbeAddrs({"127.0.0.1:9"});
  s.Start();
  for (int mode : {kAccModeBonding, kAccModeRedundant}) {
    MetricAccEvent e;
    e.Mode = mode;
    e.Status = true;
    s.SentMetricAccEvent(e);
  }
  ASSERT_TRUE(Eventually(
      [&] { return s.GetConnMgr().Get("Bonding").ok() && s.GetConnMgr().Get("Redundant").ok(); }));
  EXPECT_TRUE(s.ModeEnabled("Bonding"));
  for (const char* mode : {"Bonding", "Redundant"}) {
    auto c = s.GetConnMgr().Get(mode);
    ASSERT_TRUE(c.ok());
    // Describes a probe packet as the rules engine would see it. Both modes probe the same
    // destination, so only the source port, read from the open socket, tells their rules apart. A
    // rule written with any other port would not match here.
    rule::Metadata m;
    m.Type = rule::NativeRuleType::kSystem;
    m.Protocol = rule::IPProtoUDP;
    m.SrcPort = (*c)->LocalAddr().port;
    m.DstType = rule::AddrTypeIPv4;
    m.DstIP = {127, 0, 0, 1};
    m.DstPort = 9;
    auto r = rig.rules.MatchRule(m);
    ASSERT_TRUE(r) << mode;
    // The default mode's probes travel in the Global speed mode.
    EXPECT_EQ(r->Action, std::string(mode) == "Bonding" ? rule::NativeRuleAction::kGlobal
                                                        : rule::NativeRuleAction::kRedundant);
    EXPECT_TRUE(rig.rules.MatchProbeAddr("127.0.0.1:9"));
  }
  // Off: the socket goes, its rule with it, and the mode stays registered but off.
  MetricAccEvent off;
  // Status keeps its default of false, which is what makes this event a switch-off.
  off.Mode = kAccModeRedundant;
  s.SentMetricAccEvent(off);
  ASSERT_TRUE(Eventually([&] { return !s.GetConnMgr().Get("Redundant").ok(); }));
  EXPECT_FALSE(s.ModeEnabled("Redundant"));
  s.Stop();
  // Read after Stop, when the loop has ended. The wait above sees only the socket go, and the rule
  // might still be on its way out at that moment.
  EXPECT_EQ(rig.rules.DumpRules().find("Redundant"), std::string::npos) << rig.rules.DumpRules();
}

TEST(MpMetricServiceTest, SocketFailureReportsStatusAndInterfaceTableIsGoJson) {
  base::ManualClock clock;
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> reports;
  ReportVarnelCallBack report = [&](const std::string& topic, const std::string& endpoint,
                                    const std::string& m) {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(topic, "");
    EXPECT_EQ(endpoint, "");
    reports.push_back(m);
    // Raised after the push, so once the test sees 2, both entries are in the vector.
    ++sent;
    return base::Error();
  };
  // Refuses every socket, which forces the failure path for each interface without touching the
  // network.
  ListenUDPCallBack refuse = [](const base::net::UDPAddr&, bool,
                                int) -> base::Result<std::unique_ptr<base::net::PacketConn>> {
    return base::Error::New("no sockets here");
  };
  ServiceTestRig rig(clock, refuse, report, "key1");
  MpMetricService& s = *rig.svc;
  s.Start();
  MetricPhyEvent a = ServiceTestPhy("b<1>", false);
  a.Ip = "10.0.0.1";
  a.NetworkType = 2;
  s.SentMetricPhyEvent(a);
  s.SentMetricPhyEvent(ServiceTestPhy("a&", true));
  ASSERT_TRUE(Eventually([&] { return sent.load() == 2; }));
  // The keys are sorted: "a&" comes first although "b<1>" was sent first. Both interfaces stay in
  // the table even though neither got a socket.
  EXPECT_EQ(s.MarshalMetricPhyEvents(),
            "{\"a\\u0026\":{\"IsMaster\":true,\"IfName\":\"a\\u0026\",\"Status\":true,\"Ip\":"
            "\"127.0.0.1\",\"NetworkType\":0},\"b\\u003c1\\u003e\":{\"IsMaster\":false,\"IfName\":"
            "\"b\\u003c1\\u003e\",\"Status\":true,\"Ip\":\"10.0.0.1\",\"NetworkType\":2}}");
  std::lock_guard<std::mutex> l(mu);
  // The report uses the plain printed form of the event, so the name appears unescaped here,
  // unlike in the JSON above.
  EXPECT_EQ(reports[0],
            "Datakey:key1 create conn for {IsMaster:false IfName:b<1> Status:true Ip:10.0.0.1 "
            "NetworkType:2} err:no sockets here");
  EXPECT_EQ(rig.notifier->Statuses().at(0).first, -3);
  s.Stop();
}

TEST(MpMetricServiceTest, ReportLoopDropsWithoutKeyAndLogsSendFailures) {
  base::ManualClock clock;
  {
    std::atomic<int> calls{0};
    ReportVarnelCallBack count = [&](const std::string&, const std::string&, const std::string&) {
      ++calls;
      return base::Error();
    };
    base::LogCapture logs(base::LogLevel::kWarning);
    ServiceTestRig rig(clock, {}, count, "");
    // These 150 messages exceed the 100 that the last block shows the queue to hold, so the loop
    // could not finish if they simply piled up. Report returns false when it does not take a
    // message, hence the retry.
    for (int i = 0; i < 150; ++i) {
      while (!rig.svc->Report("r")) std::this_thread::yield();
    }
    // Destroying the service before reading the counter makes the zero final, since no send can
    // follow.
    rig.svc.reset();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(ServiceLogCount(logs, "Report varnel chan is full"), 0u);
  }
  {
    base::LogCapture logs(base::LogLevel::kDebug);
    std::atomic<int> calls{0};
    ReportVarnelCallBack fail = [&](const std::string&, const std::string&, const std::string&) {
      ++calls;
      return base::Error::New("collector unreachable");
    };
    ServiceTestRig rig(clock, {}, fail, "k");
    EXPECT_TRUE(rig.svc->Report("one"));
    // The failure returned by the callback has no way back to the caller of Report, which has
    // already been told true. The log line is the only trace to wait for.
    ASSERT_TRUE(Eventually([&] {
      return ServiceLogCount(logs, "Report varnel msg failed: collector unreachable") == 1;
    }));
  }
  {
    // A slow send: the queue holds 100 behind it, the next is refused.
    base::Latch release;
    // Set from inside the callback, to show that the first message has left the queue and is now
    // being sent.
    std::atomic<bool> entered{false};
    ReportVarnelCallBack slow = [&](const std::string&, const std::string&, const std::string&) {
      entered = true;
      release.Wait();
      return base::Error();
    };
    ServiceTestRig rig(clock, {}, slow, "k");
    EXPECT_TRUE(rig.svc->Report("first"));
    // The wait matters for the count: were "first" still queued, it would take one of the 100
    // places and the last "queued" message would be refused.
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(rig.svc->Report("queued")) << i;
    EXPECT_FALSE(rig.svc->Report("dropped"));
    // Must come before the rig goes out of scope, as its destructor would otherwise wait for a
    // sender that is still blocked on the latch.
    release.Close();
  }
}

TEST(MpMetricServiceTest, StopDuringASilentSocksRelayEndsWithinTheBound) {
  // A real listener on a free port stands in for a relay that accepts the connection and then
  // never answers the SOCKS5 greeting.
  auto listener = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"),
                                                 base::SystemClock());
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> accepted{false};
  std::unique_ptr<base::net::TCPConn> held;
  base::Task acceptor = base::Spawn("silent-relay", [&] {
    auto c = (*listener)->Accept();
    // Holding the connection keeps it open. If it were dropped here, the client would see a closed
    // connection instead of silence, and the timeout would not be exercised.
    if (c.ok()) held = std::move(*c);
    accepted = true;
  });
  // Captures from trace level up, so that the search for credentials at the end covers the most
  // detailed messages too.
  base::LogCapture logs(base::LogLevel::kTrace);
  {
    // The bound is cut from the default 5 seconds to 300 ms to keep the test short. On a
    // ManualClock that nobody advances it would never expire.
    ServiceTestRig rig(base::SystemClock(), {}, {}, "", base::Duration::Milliseconds(300));
    MpMetricService& s = *rig.svc;
    s.Start();
    MetricAccEvent e;
    e.Mode = kAccModeBonding;
    e.Status = true;
    e.EnableSocksProxy = true;
    e.SocksProxyServer = (*listener)->Addr().String();
    e.SocksUser = "probe-user-x";
    e.SocksPass = "secret-pass-x";
    s.SentMetricAccEvent(e);
    // Once the connection is accepted, the service has only the relay's answer to wait for, so the
    // stop below falls into that silent phase.
    ASSERT_TRUE(Eventually([&] { return accepted.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Hang detection only: the bound is 300 ms; without one the stop waits for ever.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::printf("stop during a silent SOCKS5 relay took %lld ms (bound 300 ms)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  (*listener)->Close();
  // The listener is closed first, so an Accept that is still waiting returns and the join cannot
  // hang.
  acceptor.Join();
  // Checked after the rig is gone, so messages logged during shutdown are searched as well.
  for (const auto& entry : logs.Entries()) {
    EXPECT_EQ(entry.msg.find("secret-pass-x"), std::string::npos) << entry.msg;
    EXPECT_EQ(entry.msg.find("probe-user-x"), std::string::npos) << entry.msg;
  }
}

TEST(MpMetricServiceTest, PrintableEventsAndRelayPlacement) {
  MetricAccEvent e;
  e.Mode = 1;
  e.EnableSocksProxy = true;
  e.SocksProxyServer = "127.0.0.1:1080";
  e.SocksUser = "u1";
  e.SocksPass = "p1";
  // User and password are set above but print as empty, so an event can be logged whole without
  // showing them.
  EXPECT_EQ(base::Sprintf("%+v", e),
            "{Mode:1 Status:false NetworkType:0 EnableSocksProxy:true "
            "SocksProxyServer:127.0.0.1:1080 SocksUser: SocksPass:}");
  // The unnamed form leaves the same two fields blank, which is where the two spaces before the
  // closing brace come from.
  EXPECT_EQ(base::Sprintf("%v", e), "{1 false 0 true 127.0.0.1:1080  }");
  struct Case {
    const char* server;
    bool loopback;
  } cases[] = {{"127.0.0.1:1080", true}, {"127.8.9.1:1", true},    {"localhost:1080", true},
               {"[::1]:1080", true},     {"10.0.0.1:1080", false}, {"relay.example:1080", false},
               {"garbage", false}};
  for (const Case& c : cases) EXPECT_EQ(SocksRelayOnLoopback(c.server), c.loopback) << c.server;
}

TEST(MpMetricServiceTest, RelayOffLoopbackIsWarnedAndItsFailureReported) {
  base::ManualClock clock;
  base::LogCapture logs(base::LogLevel::kWarning);
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  s.Start();
  MetricAccEvent e;
  e.Mode = kAccModeFastSwitching;
  e.Status = true;
  e.EnableSocksProxy = true;
  e.SocksProxyServer = "no-port-here";  // fails before any packet is sent
  e.SocksPass = "pw-never-shown";
  s.SentMetricAccEvent(e);
  ASSERT_TRUE(Eventually([&] {
    // Searches the whole list rather than the last entry, since the position of the -3 among other
    // statuses does not matter.
    for (const auto& st : rig.notifier->Statuses()) {
      if (st.first == -3) return true;
    }
    return false;
  }));
  // The event is printed inside the warning, so this match pins both the relay text and the mode
  // value 3, while the password check below covers the same line.
  EXPECT_EQ(ServiceLogCount(logs, "[Metric] SOCKS5 server no-port-here of {Mode:3 "), 1u);
  EXPECT_EQ(ServiceLogCount(logs, "is not on loopback"), 1u);
  EXPECT_EQ(ServiceLogCount(logs, "pw-never-shown"), 0u);
  // The mode was switched on before its socket failed, and stays on.
  EXPECT_TRUE(s.ModeEnabled("FastSwitching"));
  s.Stop();
}

TEST(MpMetricServiceTest, SummariesAndDumpsFollowTheCheckers) {
  base::ManualClock clock;
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  EXPECT_TRUE(s.GetMetricSummary("T2ACC").empty());
  // Before the first start no mode is registered, so the map is empty although the default mode is
  // already known.
  EXPECT_EQ(s.DumpCheckerStats(),
            "Serving: false\nDefaultAccMode: Bonding\nProbeAddrs: []\nMasterIf: , SlaveIf: []\n"
            "AccModes: map[]\n\n");
  EXPECT_EQ(s.DumpProbeStats(), "");
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.GetMetricSummary("T2ACC").size() == 2; }));
  auto t2 = s.GetMetricSummary("T2ACC");
  EXPECT_EQ(t2.count("T2ACC"), 1u);
  EXPECT_EQ(t2.count("master"), 1u);
  ASSERT_TRUE(Eventually([&] { return s.GetMetricSummary("Global").count("master") == 1; }));
  // Global and Direct are two names for the same summary, so the maps have to be equal, not just
  // similar.
  EXPECT_EQ(s.GetMetricSummary("Global"), s.GetMetricSummary("Direct"));
  ASSERT_TRUE(Eventually([&] { return s.GetMetricSummary("Bonding").count("Bonding") == 1; }));
  // The waits above show only that the checkers exist. The dump prints the serving state too, so
  // the running mark has to be there first.
  ASSERT_TRUE(Eventually([&] { return s.IsRunning(); }));
  const std::string dump = s.DumpCheckerStats();
  EXPECT_NE(dump.find("Serving: true\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Direct:\n\tMaster:{QuicWindow:{LossRate:0 AvgRTT:0s"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("Bonding:\n\tAcc:{PrimaryRTT:0s}\n\n"), std::string::npos) << dump;
  // Redundant was never switched on, and a mode without a checker gets no section.
  EXPECT_EQ(dump.find("Redundant:"), std::string::npos) << dump;
  s.Stop();
}

// Bytes in allocated blocks as glibc counts them. Freed memory that the allocator keeps is left
// out, but other allocations of the process are included.
size_t ServiceHeapInUse() { return mallinfo2().uordblks; }

// Two interfaces and three modes measured for ten minutes of manual-clock time, with samples
// replayed into the observers at five per second per path.
TEST(MpMetricServiceTest, TenSimulatedMinutesKeepMemoryBounded) {
  base::ManualClock clock;
  ServiceTestRig rig(clock);
  MpMetricService& s = *rig.svc;
  s.Start();
  s.SentMetricPhyEvent(ServiceTestPhy("lo", true));
  MetricPhyEvent second = ServiceTestPhy("lo-b", false);
  s.SentMetricPhyEvent(second);
  for (int mode : {kAccModeBonding, kAccModeRedundant, kAccModeFastSwitching}) {
    MetricAccEvent e;
    e.Mode = mode;
    e.Status = true;
    s.SentMetricAccEvent(e);
  }
  // Five sockets: lo, lo-b and one for each of the three modes.
  ASSERT_TRUE(Eventually([&] { return s.GetConnMgr().Len() == 5; }));
  const std::vector<std::string> modes = {"Bonding", "Redundant", "FastSwitching"};
  // Also five, but a different set: Direct, T2ACC and the three modes.
  ASSERT_TRUE(Eventually([&] { return s.GetObserverTable().size() == 5; }));
  const auto observers = s.GetObserverTable();
  // A fixed seed gives the same stream of samples on every run.
  std::mt19937 rng(35);
  std::uniform_int_distribution<int> rtt_ms(20, 180);
  std::uniform_int_distribution<int> loss(0, 19);
  const base::Duration step = base::Duration::Milliseconds(200);
  // Ten minutes of 60 seconds with five steps of 200 ms each, so 3000 steps.
  const int steps = 10 * 60 * 5;
  std::vector<size_t> per_minute;
  auto drained = [&] {
    for (const auto& [name, o] : observers) {
      if (o->Event().Size() != 0) return false;
    }
    return true;
  };
  for (int i = 0; i < steps; ++i) {
    for (const auto& [name, o] : observers) {
      std::vector<RTTStats> batch;
      // Every one of these observers gets a sample for both interfaces; a mode's observer also
      // gets one for its own socket, added below.
      if (name == "Direct" || name == "T2ACC" ||
          std::find(modes.begin(), modes.end(), name) != modes.end()) {
        batch.push_back({"Direct", "lo", base::Duration::Milliseconds(rtt_ms(rng)), false});
        batch.push_back({"Direct", "lo-b", base::Duration::Milliseconds(rtt_ms(rng)), false});
      }
      if (std::find(modes.begin(), modes.end(), name) != modes.end()) {
        // One value in twenty, so about 5% of the samples count as lost and carry 2 seconds
        // instead of a drawn time.
        const bool lost = loss(rng) == 0;
        batch.push_back(
            {name, name,
             lost ? base::Duration::Seconds(2) : base::Duration::Milliseconds(rtt_ms(rng)), lost});
      }
      for (const RTTStats& r : batch) o->Update(r);
    }
    // The observers work on real threads while time is simulated. Waiting until their queues are
    // empty stops samples of several steps from piling up and being handled at one clock time.
    ASSERT_TRUE(Eventually(drained)) << "step " << i;
    clock.Advance(step);
    // 300 steps of 200 ms make one minute, so ten readings are taken.
    if ((i + 1) % (60 * 5) == 0) per_minute.push_back(ServiceHeapInUse());
  }
  std::string figures;
  for (size_t m = 0; m < per_minute.size(); ++m) {
    figures += base::Sprintf(" %d:%d", m + 1, per_minute[m] / 1024);
  }
  std::printf("heap in use (KiB) after each simulated minute:%s\n", figures.c_str());
  // The windows are emptied at every evaluation; only the running medians grow, one entry per
  // sample up to their cap. So the growth per minute may not rise: a structure that is never
  // emptied, or grows with its own size, shows here as an accelerating curve.
  ASSERT_EQ(per_minute.size(), 10u);
  // The median step of each half, since one minute's figure can jump either way with the
  // allocator's arenas and the other threads of the process (a single high minute once made a
  // span of four look flat).
  auto medianStep = [&](size_t from, size_t to) {
    std::vector<long long> steps;
    for (size_t i = from; i < to; ++i) {
      // Signed, because the heap can also shrink from one minute to the next.
      steps.push_back(static_cast<long long>(per_minute[i + 1]) -
                      static_cast<long long>(per_minute[i]));
    }
    std::sort(steps.begin(), steps.end());
    // With an even number of steps this picks the higher of the two middle ones.
    return steps[steps.size() / 2];
  };
  // Ten readings give nine steps: the first five form the early half and the last four the late
  // one.
  const long long early = medianStep(0, 5);
  const long long late = medianStep(5, 9);
  // An early step of 100 KiB allows a late one of up to 456 KiB. A negative early step counts as
  // zero, which leaves the fixed 256 KiB as the limit.
  EXPECT_LE(late, 2 * std::max(early, 0LL) + (256 << 10)) << figures;
  // And a ceiling far below what an unbounded structure reaches in ten minutes.
  EXPECT_LT(per_minute[9], size_t{64} << 20) << figures;
  EXPECT_EQ(s.GetMetricSummary("Bonding").count("Bonding"), 1u);
  s.Stop();
}

}  // namespace
}  // namespace corvane::speedtest
