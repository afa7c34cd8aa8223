#include "quic/handshake_race.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

base::net::Interface Iface(bool up, bool loopback, std::vector<std::string> addrs) {
  base::net::Interface i;
  i.name = "x0";
  i.up = up;
  i.loopback = loopback;
  for (const auto& a : addrs) {
    auto ip = base::net::IP::Parse(a);
    EXPECT_TRUE(ip.has_value()) << a;
    i.addrs.push_back({*ip, 24});
  }
  return i;
}

TEST(HandshakeRace, CheckBindInterface) {
  struct Case {
    base::net::Interface iface;
    std::string want;  // the address, or the refusal text
  } cases[] = {
      {Iface(false, false, {"10.0.0.2"}), "iface is link down"},
      // Down is checked before loopback.
      {Iface(false, true, {"127.0.0.1"}), "iface is link down"},
      {Iface(true, true, {"127.0.0.1"}), "iface is lookback"},
      {Iface(true, false, {}), "iface no addrs"},
      {Iface(true, false, {"fe80::1"}), "iface no addrs"},
      {Iface(true, false, {"fe80::1", "10.1.0.2", "10.2.0.2"}), "10.1.0.2"},
      {Iface(true, false, {"::ffff:10.3.0.2"}), "10.3.0.2"},
  };
  for (const auto& c : cases) {
    auto r = CheckBindInterface(c.iface);
    EXPECT_EQ(r.ok() ? r->String() : r.error().Text(), c.want);
  }
}

TEST(HandshakeRace, EveryCandidateFailing) {
  auto lo = CheckBindInterfaceByName("lo");
  ASSERT_FALSE(lo.ok());
  EXPECT_EQ(lo.error().Text(), "iface is lookback");
  auto none = CheckBindInterfaceByName("cvnosuch0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "route ip+net: no such network interface");

  Config cfg;
  cfg.AggregatedIfaces["lo"] = {};
  cfg.AggregatedIfaces["cvnosuch0"] = {};
  auto gw = base::net::UDPAddr::Parse("127.0.0.1:9");
  ASSERT_TRUE(gw.ok());
  auto r = DialMultiAddrsMultiPlatform({*gw}, {"127.0.0.1:9"}, nullptr, cfg);
  ASSERT_FALSE(r.ok());
  // The causes come in the order the candidates failed, which the race does not fix.
  const std::string a = " lo iface is lookback", b = " cvnosuch0 route ip+net: no such network interface";
  const std::string text = r.error().Text();
  EXPECT_TRUE(text == kMultipathDialError + a + b || text == kMultipathDialError + b + a) << text;
}

}  // namespace
}  // namespace quic
