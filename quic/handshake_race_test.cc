#include "quic/handshake_race.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

namespace quic {
namespace {

uint64_t RaceTxPackets(const std::string& dev) {
  std::ifstream f("/sys/class/net/" + dev + "/statistics/tx_packets");
  uint64_t n = 0;
  f >> n;
  return n;
}

// In the namespace harness (two veth links, see tests/netns). Without the source rule of
// link 2 its address alone would leave by link 1's route: a dial of the race on link 2's
// interface to the far end of link 1 must still leave on link 2.
TEST(HandshakeRaceNetns, EachDialLeavesOnItsOwnInterface) {
  if (std::getenv("CLIENT_IF_2") == nullptr) GTEST_SKIP() << "runs inside tests/netns";
  const std::string c1 = std::getenv("CLIENT_IF_1"), c2 = std::getenv("CLIENT_IF_2");
  ASSERT_EQ(std::system("ip rule del priority 1002"), 0);
  Config cfg;
  cfg.AggregatedIfaces[c2] = {};
  cfg.HandshakeTimeout = base::Duration::Seconds(1);
  const std::string gw = std::string(std::getenv("GW_ADDR_1")) + ":9";
  auto addr = base::net::UDPAddr::Parse(gw);
  ASSERT_TRUE(addr.ok());
  const uint64_t own = RaceTxPackets(c2), other = RaceTxPackets(c1);
  auto r = DialMultiAddrsMultiPlatform({*addr}, {gw}, nullptr, cfg);
  EXPECT_FALSE(r.ok());
  const uint64_t onOwn = RaceTxPackets(c2) - own, onOther = RaceTxPackets(c1) - other;
  std::printf("race dial on %s: %llu packets on %s, %llu on %s\n", c2.c_str(),
              static_cast<unsigned long long>(onOwn), c2.c_str(),
              static_cast<unsigned long long>(onOther), c1.c_str());
  EXPECT_GE(onOwn, 1u);
  EXPECT_EQ(onOther, 0u);
  const std::string restore =
      std::string("ip rule add from ") + std::getenv("CLIENT_ADDR_2") + " table 102 priority 1002";
  EXPECT_EQ(std::system(restore.c_str()), 0);
}

}  // namespace
}  // namespace quic
