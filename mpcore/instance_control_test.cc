// The Instance against the scripted Go control server (net/rpc with encoding/gob): every stream
// the fake sessions open is a loopback TCP connection to it.
#include <gtest/gtest.h>

#include "base/net/tcp_conn.h"
#include "mpcore/instance.h"
#include "mpcore/proxy/stream_header.h"
#include "mpcore/test_tools/fake_transport.h"
#include "mpcore/test_tools/go_control_server.h"

namespace corvane::core {
namespace {

using quic::test_tools::OracleKind;
using transport::testing::FakeSessionDialer;

const char kControlRigToken[] = "g0-T0KEN";

// A pool whose sessions' streams reach the Go server; the flows' streams (anything after the
// first) are socket pairs the test reads.
struct ControlRig {
  test_tools::GoControlServer server;
  std::string addr;
  std::shared_ptr<FakeSessionDialer> dialer = std::make_shared<FakeSessionDialer>(0x3001);
  rule::RuleTables rules;
  transport::Pool pool{dialer, &rules};

  bool Start() {
    if (!test_tools::GoControlServer::Build().empty()) return false;
    addr = server.Start({"-token", kControlRigToken, "-refuse", "auth failed: token refused"});
    if (addr.empty()) return false;
    auto to = base::net::UDPAddr::Parse(addr);
    if (!to.ok()) return false;
    const base::net::UDPAddr target = *to;
    dialer->SetConnMaker(
        [target](transport::ConnType) -> base::Result<std::unique_ptr<base::net::Conn>> {
          auto c =
              base::net::TCPConn::Dial(target, base::Duration::Seconds(5), base::SystemClock());
          if (!c.ok()) return c.error();
          return std::unique_ptr<base::net::Conn>(std::move(*c));
        });
    return true;
  }
  Config MakeConfig(const std::string& token, int maxRetry) {
    Config c;
    c.Mode = 0;
    c.PaaSConfig.Token = token;
    c.TransportConfig.MultipathServer = {"10.0.0.1:443"};
    c.TransportConfig.MaxRetryTimes = maxRetry;
    return c;
  }
  InstanceOptions Options() {
    InstanceOptions o;
    o.pool = &pool;
    o.rules = &rules;
    o.retryPause = base::Duration();
    return o;
  }
};

TEST(InstanceControl, RefusedTokenEndsAfterOneAttempt) {
  REQUIRE_ORACLE(OracleKind::kGo);
  ControlRig rig;
  ASSERT_TRUE(rig.Start()) << test_tools::GoControlServer::Build();
  auto inst = StartInstance(rig.MakeConfig("wr0ng", 5), nullptr, rig.Options());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), "auth failed: token refused");
  EXPECT_EQ(rig.dialer->Dials(), 1);
  EXPECT_EQ(rig.server.Count("call Control.Auth"), 1u);
  // A failed start leaves no session pooled.
  EXPECT_EQ(rig.dialer->Last()->CloseCalls(), 1);
}

TEST(InstanceControl, GoodTokenStartsAndLooksNamesUp) {
  REQUIRE_ORACLE(OracleKind::kGo);
  ControlRig rig;
  ASSERT_TRUE(rig.Start()) << test_tools::GoControlServer::Build();
  auto inst = StartInstance(rig.MakeConfig(kControlRigToken, 3), nullptr, rig.Options());
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_TRUE(rig.server.WaitForPrefix("call Control.Auth token_ok=true"));
  EXPECT_TRUE(rig.server.WaitForPrefix("call Control.Heartbeat"));
  // A name flow: LookupIP through the control channel, then a stream to the first address.
  // That stream also goes to the Go server, which reads it as a bad header and closes it; the
  // header written is what counts here, and the dial succeeds once it is written.
  rule::Metadata m;
  m.DstType = rule::AddrTypeDomain;
  const std::string name = "v4.test";
  m.DstIP.assign(name.begin(), name.end());
  m.DstPort = 80;
  m.SrcIP = {127, 0, 0, 1};
  m.SrcPort = 1234;
  m.Protocol = rule::IPProtoTCP;
  auto c = (*inst)->Dial(nullptr, m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(rig.server.WaitForPrefix("call Control.LookupIP host=v4.test"));
  auto want =
      proxy::BuildStreamHeader(1, base::net::UDPAddr{base::net::IP::V4(192, 0, 2, 1), 80, {}});
  ASSERT_TRUE(want.ok());
  std::string bad;
  ASSERT_TRUE(rig.server.WaitForPrefix("bad header ", &bad));
  std::string hex;
  for (uint8_t b : *want) hex += base::Sprintf("%02x", b);
  EXPECT_EQ(bad.substr(11, hex.size()), hex) << bad;
  EXPECT_FALSE((*inst)->Stop());
}

}  // namespace
}  // namespace corvane::core
