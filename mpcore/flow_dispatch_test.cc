/*
 * Starts an Instance over fake sessions and checks which road its flows take: straight out of a
 * local socket, or over a stream of a pooled session. Every test builds a DispatchRig first. The
 * flow tests then dial with metadata from DispatchFlow and compare the result with the fake
 * dialer's count of dials and the session's count of opened streams. Start-up already opens one
 * stream for the control channel, so a stream count of 1 means that no flow used the session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log_capture.h"
#include "base/net/tcp_listener.h"
#include "mpcore/instance.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/stream_header.h"
#include "mpcore/test_tools/fake_transport.h"
#include "mpcore/utils/mask.h"
#include "quic/test_tools/eventually.h"

namespace corvane::core {
namespace {

using rule::SpeedMode;
using transport::testing::FakeSessionDialer;

// A distinctive text, so the report test can search the captured log for it without matching
// ordinary words.
const char kDispatchToken[] = "d1spatch-T0KEN";

// A started instance (no authentication) over fake sessions, with its own rules and the
// monitoring messages it sends.
struct DispatchRig {
  // The dialer is built from the clock and the pool from the dialer and rules, so the order of
  // these members matters. The instance is declared last and so is released first, while the pool,
  // clock and rules it refers to still exist.
  base::ManualClock clock;
  std::shared_ptr<FakeSessionDialer> dialer = std::make_shared<FakeSessionDialer>(0x2001, clock);
  rule::RuleTables rules;
  transport::Pool pool{dialer, &rules};
  // Guards reports: the callback runs on a report task while the test's thread reads the list
  // through Reports().
  std::mutex mu;
  std::vector<std::string> reports;
  std::shared_ptr<Instance> inst;

  explicit DispatchRig(const std::function<void(Config&)>& edit = {}) {
    Config c;
    c.Mode = 1;
    c.PaaSConfig.Token = kDispatchToken;
    c.TransportConfig.MultipathServer = {"10.0.0.1:443"};
    // Both records are filled in so that an edit function can write through them, as
    // TcpConfig->Direct = true does, without creating them.
    c.ProxyConfig.TcpConfig = TcpConfig{};
    c.ProxyConfig.UdpConfig = UdpConfig{};
    c.ReportVarnel = [this](const std::string&, const std::string&, const std::string& msg) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(msg);
      return base::Error();
    };
    // Runs after the defaults above, so a test's edit can override any of them.
    if (edit) edit(c);
    InstanceOptions o;
    o.pool = &pool;
    o.clock = &clock;
    o.rules = &rules;
    // With a zero pause, Start's check for an attempt that ended too soon does not hold, so a
    // failed start does not wait on the manual clock.
    o.retryPause = base::Duration();
    auto r = StartInstance(std::move(c), nullptr, o);
    // ASSERT macros cannot be used in a constructor because they return. A failed start therefore
    // leaves inst null, and each test checks it before going on.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r.ok()) inst = *r;
  }
  void Rule(const std::string& dst, rule::NativeRuleAction action, const std::string& proto = "") {
    rule::NativeRule r;
    // The priority is the length of the dump text, not a count of rules. It grows as the dump
    // does, so a rule added later gets a higher number than the ones before it.
    r.Key.Priority = static_cast<uint32_t>(rules.DumpRules().size());
    r.Key.DstIPCIDR = dst;
    r.Key.Proto = proto;
    r.Action = action;
    // A failure here returns from this helper only; the calling test is marked as failed but keeps
    // running.
    ASSERT_TRUE(rules.AddRules({r}).ok);
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(mu);
    return reports;
  }
};

rule::Metadata DispatchFlow(const base::net::IP& dst, uint16_t port, uint8_t proto) {
  rule::Metadata m;
  m.DstType = dst.Is4() ? rule::AddrTypeIPv4 : rule::AddrTypeIPv6;
  if (auto v4 = dst.To4()) {
    m.DstIP.assign(v4->begin(), v4->end());
  } else {
    m.DstIP = dst.ToBytes();
  }
  m.DstPort = port;
  m.SrcIP = {127, 0, 0, 9};
  m.SrcPort = 50000;
  m.Protocol = proto;
  return m;
}

// A local TCP server for the direct road.
struct DispatchListener {
  std::unique_ptr<base::net::TCPListener> l;
  uint16_t port = 0;
  explicit DispatchListener(base::Clock& clock) {
    // Port 0 lets the system choose a free port, which is read back below. If listening fails, l
    // stays null and port stays 0.
    auto r = base::net::TCPListener::Listen(
        base::net::UDPAddr{base::net::IP::V4(127, 0, 0, 1), 0, {}}, clock);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      l = std::move(*r);
      port = l->Addr().port;
    }
  }
};

// A direct rule must keep the flow away from the pool altogether, so both the dial count and the
// stream count have to stay as start-up left them.
TEST(FlowDispatch, DirectRoads) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  DispatchListener srv(rig.clock);
  rig.Rule("127.0.0.1/32", rule::NativeRuleAction::kDirect);
  // Taken after start-up, which has already dialled once for the control stream.
  const int dialsBefore = rig.dialer->Dials();
  auto c = rig.inst->Dial(
      nullptr, DispatchFlow(base::net::IP::V4(127, 0, 0, 1), srv.port, rule::IPProtoTCP));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto* conn = dynamic_cast<Conn*>(c->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->SpeedMode(), SpeedMode::kDirect);
  EXPECT_TRUE(conn->Direct());
  EXPECT_EQ(rig.dialer->Dials(), dialsBefore);
  EXPECT_EQ(rig.dialer->Last()->StreamsOpened(), 1);  // the control stream only
}

// The switch changes the road but not the mode: the connection still reports Bonding from its
// rule, yet is direct.
TEST(FlowDispatch, TcpDirectSwitchWinsOverABondingRule) {
  DispatchRig rig([](Config& c) { c.ProxyConfig.TcpConfig->Direct = true; });
  ASSERT_TRUE(rig.inst);
  DispatchListener srv(rig.clock);
  rig.Rule("127.0.0.1/32", rule::NativeRuleAction::kBonding);
  base::LogCapture logs(base::LogLevel::kDebug);
  auto c = rig.inst->Dial(
      nullptr, DispatchFlow(base::net::IP::V4(127, 0, 0, 1), srv.port, rule::IPProtoTCP));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto* conn = dynamic_cast<Conn*>(c->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->SpeedMode(), SpeedMode::kBonding);
  EXPECT_TRUE(conn->Direct());
  // This one dial is start-up's own, so the bonding rule caused no further session.
  EXPECT_EQ(rig.dialer->Dials(), 1);
  bool logged = false;
  for (const auto& m : logs.Messages()) {
    // A search that may only match at position 0 is a prefix test, so the line must begin with the
    // metadata and name the mode further on.
    logged |=
        m.rfind("flow metadata {", 0) == 0 && m.find("use Bonding SpeedMode") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// T2Acc is on and its lists are left empty. Both flows are in Global mode and Direct() is false
// for them, so only the stream count shows that they did not use the session.
TEST(FlowDispatch, T2WithNothingAdmittedSendsAcceleratedFlowsDirectly) {
  DispatchRig rig([](Config& c) { c.ProxyConfig.T2Acc = true; });
  ASSERT_TRUE(rig.inst);
  DispatchListener srv(rig.clock);
  auto c = rig.inst->Dial(
      nullptr, DispatchFlow(base::net::IP::V4(127, 0, 0, 1), srv.port, rule::IPProtoTCP));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto* conn = dynamic_cast<Conn*>(c->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->SpeedMode(), SpeedMode::kGlobal);
  EXPECT_FALSE(conn->Direct());
  auto u = rig.inst->DialUDP(nullptr,
                             DispatchFlow(base::net::IP::V4(127, 0, 0, 1), 5353, rule::IPProtoUDP));
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_FALSE(dynamic_cast<PacketConn*>(u->get())->Direct());
  EXPECT_EQ(rig.dialer->Last()->StreamsOpened(), 1);  // the control stream only
  // Start-up with T2Acc also starts DNS sniffing, so that state is reset before another test runs
  // in the same process.
  proxy::ResetDNSSniffForTest();
}

// Both flows match the same Global rule, so the port alone decides. Port 53 goes direct and 5353
// takes a stream, which makes two with the control stream.
TEST(FlowDispatch, DnsDirectOnlyForPort53) {
  DispatchRig rig([](Config& c) { c.ProxyConfig.UdpConfig->DNSDirect = true; });
  ASSERT_TRUE(rig.inst);
  rig.Rule("127.0.0.1/32", rule::NativeRuleAction::kGlobal);
  struct Case {
    uint16_t port;
    bool direct;
  } cases[] = {{53, true}, {5353, false}};
  for (const auto& cs : cases) {
    auto pc = rig.inst->DialUDP(
        nullptr, DispatchFlow(base::net::IP::V4(127, 0, 0, 1), cs.port, rule::IPProtoUDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    auto* p = dynamic_cast<PacketConn*>(pc->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Direct(), cs.direct) << cs.port;
  }
  // The accelerated one took a stream of the Global session (datagram flows are off).
  EXPECT_EQ(rig.dialer->Last()->StreamsOpened(), 2);
}

TEST(FlowDispatch, UdpDomainTargetIsRefused) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  rule::Metadata m = DispatchFlow(base::net::IP::V4(127, 0, 0, 1), 53, rule::IPProtoUDP);
  // Only the type says that this is a domain. The address bytes below could pass for an IPv4
  // address, so the dispatcher must look at the type first.
  m.DstType = rule::AddrTypeDomain;
  m.DstIP = {'a', '.', 'i', 'o'};  // four bytes, which would read as an IPv4 address
  auto pc = rig.inst->DialUDP(nullptr, m);
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Text(),
            "UDP target a.io:53 is a domain name: only IP targets can be relayed");
  // Still only the control stream: the refusal cost no stream.
  EXPECT_EQ(rig.dialer->Last()->StreamsOpened(), 1);
}

TEST(FlowDispatch, FailedPoolDialSendsOneMaskedReport) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  // Start-up made a Global session only, so a bonding flow makes the pool dial and run into the
  // failure set below.
  rig.Rule("192.0.2.0/24", rule::NativeRuleAction::kBonding);
  rig.dialer->Fail(base::Error::New("handshake did not complete"), 1);
  base::LogCapture logs(base::LogLevel::kTrace);
  auto c = rig.inst->Dial(nullptr,
                          DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoTCP));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "handshake did not complete");
  // Reports are sent from a task of their own, so the test has to poll. Waiting for the first one
  // before the UDP dial also fixes the order of the two entries.
  ASSERT_TRUE(quic::test_tools::Eventually([&] { return !rig.Reports().empty(); }));
  // The failure is set again with another text, so the UDP report cannot be mistaken for a repeat
  // of the TCP one.
  rig.dialer->Fail(base::Error::New("udp handshake did not complete"), 1);
  auto u = rig.inst->DialUDP(nullptr,
                             DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoUDP));
  ASSERT_FALSE(u.ok());
  ASSERT_TRUE(quic::test_tools::Eventually([&] { return rig.Reports().size() >= 2; }));
  const auto reports = rig.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0],
            "TCP-ACC dial error: handshake did not complete, Token:" + utils::Mask(kDispatchToken));
  EXPECT_EQ(reports[1], "UDP-ACC dial error: udp handshake did not complete, Token:" +
                            utils::Mask(kDispatchToken));
  // The capture is at trace level, so even the most detailed lines are checked for the unmasked
  // token.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find(kDispatchToken), std::string::npos) << m;
}

// Reads the far end of the new stream and compares its first bytes with a header built separately
// for the same target.
TEST(FlowDispatch, AcceleratedTcpWritesTheHeaderOnAStream) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  auto session = rig.dialer->Last();
  (void)session->TakePeer();  // the control stream
  base::LogCapture logs(base::LogLevel::kInfo);
  auto c = rig.inst->Dial(nullptr,
                          DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoTCP));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto peer = session->TakePeer();
  ASSERT_TRUE(peer.conn);
  auto want =
      proxy::BuildStreamHeader(1, base::net::UDPAddr{base::net::IP::V4(192, 0, 2, 10), 443, {}});
  ASSERT_TRUE(want.ok());
  base::Bytes got(want->size());
  size_t have = 0;
  // One Read may return fewer bytes than asked for, so the loop continues until the whole header
  // has arrived.
  while (have < got.size()) {
    auto r = peer.conn->Read(got.data() + have, got.size() - have);
    ASSERT_TRUE(r.ok());
    have += *r;
  }
  EXPECT_EQ(got, *want);
  const auto msgs = logs.Messages();
  ASSERT_FALSE(msgs.empty());
  // The whole line is compared, and it must be the last one logged at info level. It ties the flow
  // to its session by connection ID in hex and to its stream by number.
  EXPECT_EQ(msgs.back(),
            base::Sprintf(
                "[TCP-ACC] 127.0.0.9:50000 <-> 192.0.2.10:443/192.0.2.10:443 by CID %x FlowID %d",
                session->GetConnectionID(), peer.id));
}

// The IPv6 target is refused only after a stream has been opened, so the dial has to close that
// stream itself.
TEST(FlowDispatch, ObfuscationRefusesIPv6AndClosesTheStream) {
  DispatchRig rig([](Config& c) {
    c.ProxyConfig.EnableObfuscated = true;
    c.ProxyConfig.EncryptSign = "test-sign";
  });
  ASSERT_TRUE(rig.inst);
  auto session = rig.dialer->Last();
  (void)session->TakePeer();
  auto c = rig.inst->Dial(
      nullptr, DispatchFlow(*base::net::IP::Parse("2001:db8::1"), 443, rule::IPProtoTCP));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "invalid ipv4 address");
  // Getting a peer proves that the stream was opened; the end of file read below proves that it
  // was closed and not left hanging.
  auto peer = session->TakePeer();
  ASSERT_TRUE(peer.conn);
  uint8_t b[8];
  auto r = peer.conn->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEOF()) << r.error().Text();
}

TEST(FlowDispatch, TurningTcpDirectOnCutsGlobalFlowsOnly) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  rig.Rule("192.0.2.20/32", rule::NativeRuleAction::kBonding);
  auto global = rig.inst->Dial(
      nullptr, DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoTCP));
  auto bonding = rig.inst->Dial(
      nullptr, DispatchFlow(base::net::IP::V4(192, 0, 2, 20), 443, rule::IPProtoTCP));
  ASSERT_TRUE(global.ok() && bonding.ok());
  base::LogCapture logs(base::LogLevel::kInfo);
  // An Error is true when it holds one, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(rig.inst->UpdateTCPDirect(true));
  base::Error w = (*global)->Write(base::Bytes{'x'});
  // A cut flow shows itself to its user as a timeout on the next write.
  EXPECT_TRUE(base::net::IsTimeout(w)) << w.Text();
  EXPECT_FALSE((*bonding)->Write(base::Bytes{'y'}));
  const auto msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("update tcp direct to true"), std::string::npos) << msgs[0];
  EXPECT_EQ(msgs[0].rfind("[TCP] ", 0), 0u);
}

// Stop leaves the object alive, so later dials must return an error of their own for both
// protocols.
TEST(FlowDispatch, StoppedInstanceRefusesFlows) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  EXPECT_FALSE(rig.inst->Stop());
  auto c = rig.inst->Dial(nullptr,
                          DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoTCP));
  auto u = rig.inst->DialUDP(nullptr,
                             DispatchFlow(base::net::IP::V4(192, 0, 2, 10), 443, rule::IPProtoUDP));
  ASSERT_FALSE(c.ok());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(c.error().Text(), "instance not started");
  EXPECT_EQ(u.error().Text(), "instance not started");
}

// Each method is given the other protocol's network name, and the error must repeat the rejected
// name.
TEST(FlowDispatch, DirectDialChecksTheNetworkName) {
  DispatchRig rig;
  ASSERT_TRUE(rig.inst);
  auto c =
      rig.inst->DirectDialTCP("udp", base::net::TCPAddr{base::net::IP::V4(127, 0, 0, 1), 1, {}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "dialTCP: udp is not supported");
  auto u = rig.inst->BindListenUDP("tcp4", base::net::UDPAddr{});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Text(), "listenUDP: tcp4 is not supported");
}

}  // namespace
}  // namespace corvane::core
