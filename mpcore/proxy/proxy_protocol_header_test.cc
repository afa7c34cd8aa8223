/*
 * Checks ProxyProtocolV2Header against a table of address pairs, comparing either the whole header
 * as hex or the exact error text.
 */
#include "mpcore/proxy/proxy_protocol_header.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace corvane::proxy {
namespace {

// Empty text gives a default address, which stands for a client whose address is unknown; other
// text must parse.
base::net::UDPAddr ProxyHeaderTestAddr(const char* s) {
  if (!*s) return {};
  return *base::net::UDPAddr::Parse(s);
}

TEST(ProxyProtocolHeaderTest, Addresses) {
  struct Case {
    const char* src;
    const char* dst;
    const char* hex;  // empty: refused
    const char* err;
  } cases[] = {
      // signature | 21 11 | length 12 | src | dst | src port | dst port
      {"203.0.113.7:40001", "127.0.0.1:8080",
       "0d0a0d0a000d0a515549540a2111000ccb0071077f0000019c411f90", ""},
      {"[::ffff:198.51.100.1]:0", "[::ffff:10.1.2.3]:65535",
       "0d0a0d0a000d0a515549540a2111000cc63364010a0102030000ffff", ""},
      {"", "127.0.0.1:80", "", "proxy protocol header: the client's real address is missing"},
      {"0.0.0.0:5", "127.0.0.1:80", "",
       "proxy protocol header: the client's real address is missing"},
      {"[2001:db8::7]:1", "127.0.0.1:80", "",
       "proxy protocol header: TCP over IPv4 only, real address [2001:db8::7]:1, target "
       "127.0.0.1:80"},
      {"203.0.113.7:1", "[2001:db8::1]:443", "",
       "proxy protocol header: TCP over IPv4 only, real address 203.0.113.7:1, target "
       "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    auto h = ProxyProtocolV2Header(ProxyHeaderTestAddr(c.src), ProxyHeaderTestAddr(c.dst));
    if (*c.hex) {
      // The streamed text is evaluated only on failure, so error() is not called on a good result.
      ASSERT_TRUE(h.ok()) << c.src << " " << h.error().Text();
      EXPECT_EQ(base::HexEncode(*h), c.hex) << c.src;
    } else {
      ASSERT_FALSE(h.ok()) << c.src;
      EXPECT_EQ(h.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace corvane::proxy
