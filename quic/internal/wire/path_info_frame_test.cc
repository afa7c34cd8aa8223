/*
 * Sends path info frames through Write and ParsePathInfoFrame and checks what becomes of the local
 * address, both as text and as a parsed UDP address.
 */
#include "quic/internal/wire/path_info_frame.h"

#include <gtest/gtest.h>

namespace quic::wire {
namespace {

// The texts are Go's net.UDPAddr.String forms for the same addresses.
TEST(PathInfoFrameTest, LocalAddrTextIsTheOneAddressForm) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"192.168.1.2", 5000, "192.168.1.2:5000"},
      {"::ffff:10.0.0.1", 1, "10.0.0.1:1"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::1.2.3.4", 1, "[::102:304]:1"},
  };
  for (const auto& c : cases) {
    base::net::UDPAddr addr{*base::net::IP::Parse(c.ip), c.port, ""};
    PathInfoFrame f(2, 1, addr, "eth0");
    EXPECT_EQ(f.LocalAddr, c.text);
    base::Bytes b;
    ASSERT_FALSE(f.Write(b, protocol::Version39));
    base::ByteReader r(b);
    PathInfoFrame got;
    ASSERT_FALSE(ParsePathInfoFrame(r, protocol::Version39, got));
    auto back = got.LocalUDPAddr();
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(back->ip.Equal(addr.ip)) << c.text;
    EXPECT_EQ(back->port, c.port);
  }
}

TEST(PathInfoFrameTest, ANonNumericLocalAddrIsKeptButNotAnAddress) {
  PathInfoFrame f(1, 0, "gateway.example:443", "eth0");
  base::Bytes b;
  ASSERT_FALSE(f.Write(b, protocol::Version39));
  base::ByteReader r(b);
  PathInfoFrame got;
  ASSERT_FALSE(ParsePathInfoFrame(r, protocol::Version39, got));
  // Parsing the frame doesn't interpret the text, so a host name survives; only LocalUDPAddr
  // rejects it.
  EXPECT_EQ(got.LocalAddr, "gateway.example:443");
  EXPECT_FALSE(got.LocalUDPAddr().ok());
}

}  // namespace
}  // namespace quic::wire
