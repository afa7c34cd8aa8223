/*
 * Checks membership for networks and single addresses of both families, then host bits, an empty
 * list and a text that does not parse.
 */
#include "mpcore/common/ipcidr/matcher.h"

#include <gtest/gtest.h>

namespace corvane::ipcidr {
namespace {

// Gives IPv4 as its last 4 bytes unless keep16 asks for the 16-byte form. The text must parse,
// since the result is used unchecked.
base::Bytes IP(const char* text, bool keep16 = false) {
  auto ip = base::net::IP::Parse(text);
  if (!keep16 && ip->Is4()) return base::Bytes(ip->Bytes().begin() + 12, ip->Bytes().end());
  return ip->ToBytes();
}

TEST(IPMatcherTest, NetworksAndAddresses) {
  auto m = Matcher::NewMatcher({"10.0.0.0/8", "192.168.1.1", "2001:db8::/32", "::1"});
  ASSERT_TRUE(m.ok());
  struct Case {
    base::Bytes ip;
    bool want;
  } cases[] = {
      {IP("10.200.0.1"), true},
      {IP("192.168.1.1"), true},
      {IP("192.168.1.2"), false},
      {IP("2001:db8:1::5"), true},
      {IP("2001:db9::"), false},
      {IP("::1"), true},
      {IP("10.0.0.1", true), false},  // mapped form: IPv6, no IPv4 network
      {base::Bytes{10, 0, 0}, false},
      {base::Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->Match(c.ip), c.want) << testing::PrintToString(c.ip);
  auto host = Matcher::NewMatcher({"10.1.2.3/8"});
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host->Match(IP("10.99.0.0")));
  EXPECT_FALSE(Matcher::NewMatcher({})->Match(IP("10.0.0.1")));
  // One bad text fails the whole build, even after a good one.
  auto bad = Matcher::NewMatcher({"10.0.0.0/8", "example.test"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid CIDR address: example.test");
}

}  // namespace
}  // namespace corvane::ipcidr
