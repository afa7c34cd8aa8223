/*
 * Checks the fallbacks of the mode and action enums, the address texts of a flow, and that an
 * endpoint exists only for its own protocol. The first two tests run tables of cases. The last one
 * changes a single Metadata step by step, so its expectations depend on the assignments made
 * before them.
 */
#include "mpcore/rule/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::rule {
namespace {

// Numbers outside 0 to 4 are cast in as well: as a mode they read "Global", as an action "Unspec",
// yet such an action still transfers to kGlobal.
TEST(SpeedModeTest, NamesAndFallbacks) {
  struct Case {
    int32_t v;
    std::string_view mode, action;
    SpeedMode transfer;
  } cases[] = {
      {0, "Global", "Global", SpeedMode::kGlobal},
      {1, "Direct", "Direct", SpeedMode::kDirect},
      {2, "Bonding", "Bonding", SpeedMode::kBonding},
      {3, "FastSwitching", "FastSwitching", SpeedMode::kFastSwitching},
      {4, "Redundant", "Redundant", SpeedMode::kRedundant},
      {5, "Global", "Unspec", SpeedMode::kGlobal},
      {7, "Global", "Unspec", SpeedMode::kGlobal},
      {-1, "Global", "Unspec", SpeedMode::kGlobal},
      {INT32_MIN, "Global", "Unspec", SpeedMode::kGlobal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(static_cast<SpeedMode>(c.v)), c.mode) << c.v;
    EXPECT_EQ(ToString(static_cast<NativeRuleAction>(c.v)), c.action) << c.v;
    EXPECT_EQ(TransferRuleAction2SpeedMode(static_cast<NativeRuleAction>(c.v)), c.transfer) << c.v;
  }
}

base::Bytes B(std::initializer_list<uint8_t> b) { return base::Bytes(b); }
base::Bytes Name(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(MetadataTest, AddressTexts) {
  base::Bytes v6loop(16, 0);
  v6loop[15] = 1;
  base::Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // 2001:db8::8:800:200c:417a as Python's ipaddress compresses it.
  base::Bytes doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0c, 0x41, 0x7a};
  struct Case {
    uint8_t type;
    base::Bytes ip;
    uint16_t port;
    std::string want;
  } cases[] = {
      {AddrTypeIPv6, v6loop, 53, "[::1]:53"},
      {AddrTypeIPv4, B({10, 0, 0, 1}), 80, "10.0.0.1:80"},
      {AddrTypeIPv6, mapped, 80, "10.0.0.1:80"},
      {AddrTypeIPv6, doc, 443, "[2001:db8::8:800:200c:417a]:443"},
      {AddrTypeDomain, Name("example.test"), 443, "example.test:443"},
      {AddrTypeDomain, Name("a:b"), 1, "a:b:1"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.DstType = c.type;
    m.DstIP = c.ip;
    m.DstPort = c.port;
    EXPECT_EQ(m.DestinationAddress(), c.want);
    // SourceAddress reads SrcIP as an address whatever DstType says, so the domain rows have no
    // source counterpart.
    if (c.type != AddrTypeDomain) {
      Metadata s;
      s.SrcIP = c.ip;
      s.SrcPort = c.port;
      EXPECT_EQ(s.SourceAddress(), c.want);
    }
  }
}

TEST(MetadataTest, EndpointsFollowTheProtocol) {
  Metadata m;
  m.DstType = AddrTypeIPv4;
  m.DstIP = B({192, 0, 2, 1});
  m.DstPort = 8080;
  m.Protocol = IPProtoTCP;
  ASSERT_TRUE(m.TCPAddr());
  EXPECT_EQ(m.TCPAddr()->String(), "192.0.2.1:8080");
  EXPECT_FALSE(m.UDPAddr());
  m.Protocol = IPProtoUDP;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "192.0.2.1:8080");
  EXPECT_FALSE(m.TCPAddr());
  // Protocol 0 gives no endpoint although the address is present; the step after it shows the
  // converse, UDP without an address.
  m.Protocol = 0;
  EXPECT_FALSE(m.UDPAddr());
  m.Protocol = IPProtoUDP;
  m.DstIP.clear();
  EXPECT_FALSE(m.UDPAddr());
}

}  // namespace
}  // namespace corvane::rule
