/*
 * Checks the address and UDP packet codecs, largely through tables that compare wire bytes as hex,
 * decoded values as text, and refused input by its error text. SpanReader plays the connection for
 * ReadAddr by serving bytes from memory.
 */
#include "mpcore/socks5/addr.h"

#include <gtest/gtest.h>

#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/error.h"
#include "mpcore/socks5/udp_packet.h"

namespace corvane::socks5 {
namespace {

// Two digits for each byte, high half first: 0x3a gives "3a".
std::string Hex(base::ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(AddrTest, ParseAddrForms) {
  const struct {
    const char* in;
    const char* hex;  // nullptr: no address
    const char* text;
  } cases[] = {
      {"10.0.0.1:53", "010a0000010035", "10.0.0.1:53"},
      {"[::ffff:10.0.0.1]:53", "010a0000010035", "10.0.0.1:53"},
      {"[::1]:80",
       "0400000000000000000000000000000001"
       "0050",
       "[::1]:80"},
      {"example.test:443", "030c6578616d706c652e7465737401bb", "example.test:443"},
      {":0", "03000000", ":0"},
      {"a:65535", "030161ffff", "a:65535"},
      {"a:65536", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"a:-1", nullptr, nullptr},
      {"a:8x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.hex == nullptr) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(Hex(a->Bytes()), c.hex) << c.in;
    EXPECT_EQ(a->String(), c.text) << c.in;
  }
}

TEST(AddrTest, NameLengthLimit) {
  auto ok = ParseAddr(std::string(255, 'n') + ":1");
  ASSERT_TRUE(ok);
  // 1 type byte, 1 length byte, 255 name bytes and 2 port bytes; a name of 256 would no longer fit
  // the length byte.
  EXPECT_EQ(ok->Len(), 259u);
  EXPECT_FALSE(ParseAddr(std::string(256, 'n') + ":1"));
}

TEST(AddrTest, EndpointsAndStdAddrs) {
  using base::net::IP;
  using base::net::UDPAddr;
  EXPECT_EQ(Hex(ParseAddrToSocksAddr(UDPAddr{*IP::Parse("10.0.0.1"), 53, {}})->Bytes()),
            "010a0000010035");
  EXPECT_EQ(Hex(ParseAddrToSocksAddr(UDPAddr{*IP::Parse("2001:db8::1"), 1, {}})->Bytes()),
            "0420010db8000000000000000000000001"
            "0001");
  // No IP: through the text ":7", a name of length zero.
  EXPECT_EQ(Hex(ParseAddrToSocksAddr(UDPAddr{IP(), 7, {}})->Bytes()), "03000007");
  EXPECT_EQ(Hex(AddrFromStdAddrPort(IP::V4(1, 2, 3, 4), 5).Bytes()),
            "0101020304"
            "0005");
  // Parse holds IPv4 text in its 16-byte mapped form, so the same kind of address that gives type
  // 1 through V4 gives type 4 here, with ffff ahead of the four bytes.
  EXPECT_EQ(Hex(AddrFromStdAddrPort(*IP::Parse("1.2.3.4"), 5).Bytes()),
            "0400000000000000000000ffff01020304"
            "0005");
  EXPECT_EQ(Hex(AddrFromStdAddrPort(IP(), 5).Bytes()),
            "0400000000000000000000000000000000"
            "0005");
  auto a = ParseAddr("[::1]:80");
  EXPECT_EQ(a->UDPAddr()->String(), "[::1]:80");
  // Neither a name nor an empty address has an IP to make an endpoint from.
  EXPECT_FALSE(ParseAddr("x:1")->UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
  EXPECT_EQ(Addr().String(), ":");
}

// The first row's trailing 9 is not part of the address and stays out of the result. A lone type
// byte with too little after it gives "unexpected EOF", since the read of the remaining 6 bytes
// stops partway, while empty input gives plain "EOF".
TEST(AddrTest, ReadAddr) {
  uint8_t buf[kMaxAddrLen];
  const struct {
    base::Bytes in;
    const char* want;  // hex, or the error text
  } cases[] = {
      {{1, 127, 0, 0, 1, 0, 80, 9}, "017f0000010050"},
      {{3, 1, 'a', 0, 1}, "0301610001"},
      {{5, 1, 2}, "SOCKS error: 8"},
      {{1, 127, 0}, "unexpected EOF"},
      {{}, "EOF"},
  };
  for (const auto& c : cases) {
    SpanReader r(c.in);
    auto a = ReadAddr(r, buf);
    EXPECT_EQ(a.ok() ? Hex(a->Bytes()) : a.error().Text(), c.want);
  }
  base::Bytes ok = {1, 1, 1, 1, 1, 0, 1};
  SpanReader r(ok);
  // One byte less than kMaxAddrLen is refused even though this address needs only 7. The same
  // reader is used again on the next line, which shows that nothing was consumed.
  EXPECT_EQ(ReadAddr(r, std::span<uint8_t>(buf, 258)).error().Text(), "short buffer");
  EXPECT_TRUE(ReadAddr(r, buf).ok()) << "a short buffer must read nothing";
  EXPECT_EQ(SocksErrorCode(SocksError(8)), 8);
  // An ordinary error with the same text has no code: the kind of error counts, not its wording.
  EXPECT_FALSE(SocksErrorCode(base::Error::New("SOCKS error: 8")));
}

// A packet is two reserved bytes, a fragment byte, the address and the payload. The row with
// length 9 promises more name bytes than follow, so the header cannot be read. The last row ends
// right after the port: an empty payload is valid, which leaves the trailing space in "a:1 ".
TEST(UDPPacketTest, Decode) {
  const struct {
    base::Bytes in;
    const char* want;
  } cases[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 1, 1, 1, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 1, 1, 1, 0, 1}, "discarding fragmented payload"},
      {{0, 0, 0, 3, 9, 'a', 'b'}, "failed to read UDP header"},
      {{0, 0, 0, 7, 1, 1, 1}, "failed to read UDP header"},
      {{0, 0, 0, 1, 1, 1, 1, 1, 0}, "failed to read UDP header"},
      {{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'}, "10.0.0.1:53 hi"},
      {{0, 0, 0, 3, 1, 'a', 0, 1}, "a:1 "},
  };
  for (const auto& c : cases) {
    auto p = DecodeUDPPacket(c.in);
    EXPECT_EQ(p.ok() ? p->addr.String() + " " + std::string(p->payload.begin(), p->payload.end())
                     : p.error().Text(),
              c.want);
  }
}

TEST(UDPPacketTest, RoundTripsEveryType) {
  const base::Bytes payload = {1, 2, 3};
  // One text for each wire type: 1, 4 and 3.
  for (const char* text : {"10.0.0.1:53", "[2001:db8::1]:443", "name.test:80"}) {
    auto a = ParseAddr(text);
    auto d = EncodeUDPPacket(*a, payload);
    ASSERT_TRUE(d.ok());
    auto p = DecodeUDPPacket(*d);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->addr, *a);
    EXPECT_EQ(base::Bytes(p->payload.begin(), p->payload.end()), payload);
  }
  // An empty Addr has no type byte, so there is no header to encode.
  EXPECT_EQ(EncodeUDPPacket(Addr(), payload).error().Text(), "address is invalid");
}

}  // namespace
}  // namespace corvane::socks5
