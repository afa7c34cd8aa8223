/*
 * Checks the address frame against fixed bytes, its error paths and the text form of its address.
 * Each address goes in as raw bytes through MakeAddAddress, whose IP version is set independently
 * so that the two can disagree.
 */
#include "quic/internal/wire/add_address_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

const base::Bytes kV4 = {10, 0, 0, 1};
// The IPv4 address above inside IPv6: ten zero bytes, two ff bytes, then the four address bytes.
const base::Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
const base::Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

AddAddressFrame MakeAddAddress(uint8_t ipv, base::Bytes ip, uint16_t port) {
  AddAddressFrame f;
  f.IPVersion = ipv;
  f.Addr.ip = base::net::IP::FromBytes(ip);
  f.Addr.port = port;
  return f;
}

TEST(AddAddressFrameTest, ByteExamples) {
  struct Case {
    const char* name;
    AddAddressFrame f;
    protocol::VersionNumber v;
    const char* hex;
    // Always 16 bytes, because the parser widens IPv4 addresses; it can differ from the form that
    // was written.
    base::Bytes parsed_ip;
  } cases[] = {
      {"v4", MakeAddAddress(4, kV4, 443), 39, "10040a00000101bb", kMapped},
      {"v4 held mapped", MakeAddAddress(4, kMapped, 443), 39, "10040a00000101bb", kMapped},
      {"v4 little-endian port", MakeAddAddress(4, kV4, 443), 37, "10040a000001bb01", kMapped},
      {"v4 written as v6", MakeAddAddress(6, kV4, 443), 39,
       "1006"
       "00000000000000000000ffff0a000001"
       "01bb",
       kMapped},
      {"v6", MakeAddAddress(6, kV6, 8080), 39,
       "1006"
       "20010db8000000000000000000000001"
       "1f90",
       kV6},
  };
  // Port 443 is 0x01bb, so it appears as 01bb in version 39 and bb01 in version 37, while the
  // address bytes keep their order.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = test_tools::CheckFrameWire(c.f, {c.v, c.hex}, ParseAddAddressFrame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->IPVersion, c.f.IPVersion);
    EXPECT_EQ(p->Addr.ip.ToBytes(), c.parsed_ip);
    EXPECT_EQ(p->Addr.port, c.f.Addr.port);
  }
}

TEST(AddAddressFrameTest, Errors) {
  struct Case {
    AddAddressFrame f;
    const char* text;
  } cases[] = {
      {MakeAddAddress(4, kV6, 1), "internal inconsistency: Addr does not match IP version"},
      {MakeAddAddress(6, {1, 2, 3}, 1), "internal inconsistency: Addr does not match IP version"},
      {MakeAddAddress(5, kV4, 1), "AddAddressFrame: unknown IP version"},
  };
  for (auto& c : cases) {
    base::Bytes b;
    EXPECT_EQ(c.f.Write(b, 39).Text(), c.text);
    // Only the type and IP version were appended before the failure.
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(c.f.MinLength(39).error().Text(), c.text);
  }
  base::Bytes in = {0x10, 0x05, 1, 2, 3, 4, 5, 6};
  base::ByteReader r(in);
  EXPECT_EQ(ParseAddAddressFrame(r, 39).error().Text(), "AddAddressFrame: unknown IP version");
}

// The expected texts are those of the Go toolchain's net.UDPAddr for the same bytes.
TEST(AddAddressFrameTest, AddressText) {
  EXPECT_EQ(MakeAddAddress(4, kV4, 443).Addr.String(), "10.0.0.1:443");
  EXPECT_EQ(MakeAddAddress(4, kMapped, 443).Addr.String(), "10.0.0.1:443");
  EXPECT_EQ(MakeAddAddress(6, kV6, 80).Addr.String(), "[2001:db8::1]:80");
  // The groups are 2001:0:1:0:0:1:0:0. Two zero runs are equally long, and the first one is
  // shortened to a double colon; the lone zero stays written out.
  base::Bytes v6b = {0x20, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(MakeAddAddress(6, v6b, 1).Addr.String(), "[2001:0:1::1:0:0]:1");
  EXPECT_EQ(MakeAddAddress(6, base::Bytes(16, 0), 1).Addr.String(), "[::]:1");
  // No address at all prints as nothing before the port, unlike the sixteen zero bytes above.
  EXPECT_EQ(MakeAddAddress(6, {}, 1).Addr.String(), ":1");
}

}  // namespace
}  // namespace quic::wire
