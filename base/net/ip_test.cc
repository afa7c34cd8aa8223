/*
 * Checks how addresses are parsed, printed, compared and classified, and how address-and-port
 * pairs survive conversion to socket addresses and back. Most tests walk a table and attach the
 * input to each failure, so a broken row can be told from its neighbours. The last test passes
 * text with embedded NUL bytes to the parsers and to the name lookup, and it needs a system that
 * can resolve localhost.
 */
#include "base/net/ip.h"

#include <gtest/gtest.h>

#include <string>

#include "base/net/ip_net.h"
#include "base/net/resolver.h"

namespace base::net {
namespace {

// Expected texts are what Go 1.19's net.ParseIP and IP.String print for the same input.
TEST(IPTest, ParseAndPrintAsGo) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::102:304", "::102:304"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"1::", "1::"},
      {"::", "::"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"::g", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"2001:db8::1%eth0", nullptr},
      {"", nullptr},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"ABCD::EF", "abcd::ef"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    // Rejected inputs leave the loop body here, because the checks below dereference the result.
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    EXPECT_EQ(ip->Len(), 16u) << c.in;
  }
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_EQ(IP::V4(10, 0, 0, 1).String(), "10.0.0.1");
  // Three bytes fit neither address length, so the result is the zero IP, the one printed as <nil>
  // above.
  const uint8_t odd[3] = {1, 2, 0xab};
  EXPECT_TRUE(IP::FromBytes(odd).IsZero());
}

TEST(IPTest, EqualAcrossForms) {
  IP four = IP::V4(1, 2, 3, 4);
  IP mapped = *IP::Parse("1.2.3.4");
  EXPECT_TRUE(four.Equal(mapped));
  EXPECT_FALSE(four == mapped);
  EXPECT_TRUE(four.To16() == mapped);
  EXPECT_FALSE(four.Equal(*IP::Parse("::102:304")));
  EXPECT_FALSE(IP().Equal(four));
}

TEST(IPTest, ClassesAsGo) {
  struct Case {
    const char* ip;
    bool global, priv, loopback, unspecified, linkLocal;
  } cases[] = {
      {"10.1.1.1", true, true, false, false, false},
      {"172.16.0.1", true, true, false, false, false},
      {"172.32.0.1", true, false, false, false, false},
      {"192.168.1.1", true, true, false, false, false},
      {"fc00::1", true, true, false, false, false},
      {"8.8.8.8", true, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false},
      {"169.254.1.1", false, false, false, false, true},
      {"224.0.0.1", false, false, false, false, false},
      {"fe80::1", false, false, false, false, true},
      {"ff02::1", false, false, false, false, false},
      {"0.0.0.0", false, false, false, true, false},
      {"127.0.0.2", false, false, true, false, false},
      {"::1", false, false, true, false, false},
      {"2001:db8::1", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The result is dereferenced directly, so each row must hold a valid address.
    IP ip = *IP::Parse(c.ip);
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
  }
}

// Texts as Go's net.SplitHostPort and ResolveUDPAddr give them.
TEST(UDPAddrTest, ParseAndPrintAsGo) {
  struct Case {
    const char* in;
    const char* out;  // the address's String, or the error text
    bool ok;
  } cases[] = {
      {"1.2.3.4:1", "1.2.3.4:1", true},
      {"[::1.2.3.4]:1", "[::102:304]:1", true},
      {"[::102:304]:1", "[::102:304]:1", true},
      {":443", ":443", true},
      {"[fe80::1%eth0]:9", "[fe80::1%eth0]:9", true},
      {"[::1]:0", "[::1]:0", true},
      {"1.2.3.4", "address 1.2.3.4: missing port in address", false},
      {"[::1]", "address [::1]: missing port in address", false},
      {"::1:5", "address ::1:5: too many colons in address", false},
      {"[::1]x:5", "address [::1]x:5: missing port in address", false},
      {"[::1", "address [::1: missing ']' in address", false},
      {"a]:1", "address a]:1: unexpected ']' in address", false},
      {"1.2.3.4:65536", "address 65536: invalid port", false},
      {"1.2.3.4:-1", "address -1: invalid port", false},
  };
  for (const auto& c : cases) {
    auto a = UDPAddr::Parse(c.in);
    if (c.ok) {
      ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().Text();
      EXPECT_EQ(a->String(), c.out) << c.in;
    } else {
      ASSERT_FALSE(a.ok()) << c.in;
      // Error texts are compared whole, including which part they quote: a missing port quotes the
      // full input, while a port out of range quotes just the port, as in "address 65536: invalid
      // port".
      EXPECT_EQ(a.error().Text(), c.out) << c.in;
    }
  }
  EXPECT_EQ((UDPAddr{IP::V4(1, 2, 3, 4), 5, ""}).String(), "1.2.3.4:5");
  // Without an IP the host part prints as nothing, not as the <nil> that IP's own String gives.
  EXPECT_EQ((UDPAddr{IP(), 7, ""}).String(), ":7");
}

// Equal must give the answer the printed forms give, across both IPv4 forms, zones and ports.
TEST(UDPAddrTest, EqualAgreesWithTheText) {
  const UDPAddr addrs[] = {
      {IP::V4(1, 2, 3, 4), 443, ""},
      {*IP::Parse("1.2.3.4"), 443, ""},
      {IP::V4(1, 2, 3, 4), 444, ""},
      {*IP::Parse("::102:304"), 443, ""},
      {IP::V4(0, 0, 0, 0), 443, ""},
      {*IP::Parse("::"), 443, ""},
      {IP(), 443, ""},
      {*IP::Parse("fe80::1"), 9, "eth0"},
      {*IP::Parse("fe80::1"), 9, "eth1"},
      {*IP::Parse("fe80::1"), 9, ""},
      {*IP::Parse("::1"), 443, ""},
  };
  for (const UDPAddr& a : addrs) {
    // All 121 ordered pairs are compared, so each entry also meets itself and each pair is tried
    // in both directions.
    for (const UDPAddr& b : addrs) {
      EXPECT_EQ(a.Equal(b), a.String() == b.String()) << a.String() << " vs " << b.String();
    }
  }
}

TEST(UDPAddrTest, SockaddrRoundTrip) {
  for (const char* s : {"1.2.3.4:443", "[2001:db8::1]:53", ":9"}) {
    UDPAddr a = *UDPAddr::Parse(s);
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(ss);
    auto back = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value()) << s;
    // A socket address has no way to say "no IP", so :9 comes back as the unspecified address,
    // which the second condition accepts. Equal is used rather than == because the 4-byte and
    // 16-byte forms may differ after the trip.
    EXPECT_TRUE(back->ip.Equal(a.ip) || (a.ip.IsZero() && back->ip.IsUnspecified())) << s;
    EXPECT_EQ(back->port, a.port) << s;
  }
  // IPv4 in either form goes out as AF_INET.
  sockaddr_storage ss;
  (UDPAddr{*IP::Parse("1.2.3.4"), 1, ""}).ToSockaddr(ss);
  EXPECT_EQ(ss.ss_family, AF_INET);
}

// A NUL must not end a text early: what a rule or a list checked and what is dialled would be
// two different things.
TEST(IPTest, EmbeddedNulIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal converted to std::string would
  // stop there. The sizes 13, 10, 5 and 1 identify the failing case without printing a NUL.
  for (const std::string& s : {"10.0.0.1\0junk"s, "127.0.0.1\0"s, "::1\0x"s, "\0"s}) {
    EXPECT_FALSE(IP::Parse(s).has_value()) << s.size();
    EXPECT_FALSE(UDPAddr::Parse(s + ":80").ok()) << s.size();
  }
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0\0junk/8"s).ok());
  // The same network without the NUL parses, so the refusal above comes from the extra bytes and
  // not from the prefix form.
  EXPECT_TRUE(IPNet::ParseCIDR("10.0.0.0/8").ok());
  for (const std::string& s : {"localhost\0.allowed.example"s, "127.0.0.1\0.x"s}) {
    EXPECT_FALSE(LookupIP(s).ok());
    EXPECT_FALSE(ResolveAddr(s + ":80").ok());
  }
  EXPECT_TRUE(LookupIP("localhost").ok());
}

}  // namespace
}  // namespace base::net
