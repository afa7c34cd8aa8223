/*
 * Pins the stream header's bytes and error texts, the blocked ranges, and when an outbound
 * connection sends its header. Writer and reader are checked against fixed hex strings and against
 * each other over random targets; the connection cases look at the separate writes a recording
 * connection has seen. The block switch is shared by the whole process, so tests that depend on it
 * set it themselves.
 */
#include "mpcore/proxy/stream_header.h"

#include <gtest/gtest.h>

#include <random>

#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/proxy/proxy_test_conns.h"

namespace corvane::proxy {
namespace {

base::net::UDPAddr HeaderTestAddr(const char* text) { return *base::net::UDPAddr::Parse(text); }

// EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
base::Bytes HeaderTestHex(const char* hex) {
  base::Bytes b;
  EXPECT_TRUE(base::HexDecode(hex, b)) << hex;
  return b;
}

base::Result<StreamHeader> ReadHeaderBytes(const base::Bytes& b) {
  SpanFieldReader r(b);
  return ReadStreamHeader(r);
}

TEST(StreamHeaderTest, PartExamplesByteForByte) {
  // Field by field: version 00, command 01, type 01, address c000020a, port 01bb (443), option
  // count 00, line end 0d0a.
  EXPECT_EQ(base::HexEncode(*BuildStreamHeader(kCommandTCP, HeaderTestAddr("192.0.2.10:443"))),
            "000101c000020a01bb000d0a");
  EXPECT_EQ(base::HexEncode(ControlStreamHeader()), "000501000000000000000d0a");
  // A mapped target is type 1 with 4 bytes; IPv6 is type 4, 24 bytes.
  EXPECT_EQ(base::HexEncode(*BuildStreamHeaderText(kCommandUDP, "[::ffff:192.0.2.10]:53")),
            "000301c000020a0035000d0a");
  auto v6 = *BuildStreamHeaderText(kCommandTCP, "[2001:db8::1]:65535");
  EXPECT_EQ(v6.size(), kHeaderLenIPv6);
  EXPECT_EQ(base::HexEncode(v6), "00010420010db8000000000000000000000001ffff000d0a");
}

TEST(StreamHeaderTest, WriterRefusesNonIPTargets) {
  auto r = BuildStreamHeaderText(kCommandUDP, "a.io:53");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "target host \"a.io\" is not an IP address");
  // A service name and a port past 65535 fail in ParsePortText; the default address below has the
  // zero IP and fails in the writer.
  EXPECT_FALSE(BuildStreamHeaderText(kCommandTCP, "1.2.3.4:http").ok());
  EXPECT_FALSE(BuildStreamHeaderText(kCommandTCP, "1.2.3.4:65536").ok());
  EXPECT_FALSE(BuildStreamHeader(kCommandTCP, base::net::UDPAddr{}).ok());
}

TEST(StreamHeaderTest, ReaderRoundTripOverRandomTargets) {
  // Random targets can fall in blocked ranges, which the reader would refuse. The switch goes back
  // on at the end for the tests that follow.
  SetBlockPrivateAddr(false);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 3000; ++i) {
    uint8_t raw[16];
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    base::net::UDPAddr t;
    // Three forms by turns: plain IPv4, IPv6 and IPv4-mapped. The first and third must both come
    // out as 12 bytes, type 1.
    int kind = i % 3;
    if (kind == 0) {
      t.ip = base::net::IP::FromBytes(base::ByteSpan(raw, 4));
    } else if (kind == 1) {
      raw[0] = 0x20;  // not a mapped address
      t.ip = base::net::IP::FromBytes(base::ByteSpan(raw, 16));
    } else {
      for (int k = 0; k < 10; ++k) raw[k] = 0;
      raw[10] = raw[11] = 0xff;
      t.ip = base::net::IP::FromBytes(base::ByteSpan(raw, 16));
    }
    // Brings up both port bounds regularly: i = 7 gives 0 and i = 8 gives 65535.
    t.port = i % 7 == 0 ? 0 : (i % 7 == 1 ? 65535 : static_cast<uint16_t>(rng()));
    uint8_t cmd = (i % 2) ? kCommandTCP : kCommandUDP;
    auto h = BuildStreamHeader(cmd, t);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->size(), kind == 1 ? kHeaderLenIPv6 : kHeaderLenIPv4);
    auto back = ReadHeaderBytes(*h);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->command, cmd);
    // A mapped target comes back as a 4-byte address, so this relies on Equal treating both forms
    // as one.
    EXPECT_TRUE(back->target.Equal(t)) << t.String() << " " << back->target.String();
    EXPECT_EQ(std::string(back->Network()), cmd == kCommandUDP ? "udp" : "tcp");
  }
  SetBlockPrivateAddr(true);
}

TEST(StreamHeaderTest, ReaderErrors) {
  SetBlockPrivateAddr(true);
  const struct {
    const char* hex;
    const char* err;
  } cases[] = {
      {"", "read version failed: EOF"},
      {"01", "unsupported version: 1"},
      {"00", "read command failed: EOF"},
      {"0001", "read address type failed: EOF"},
      {"000103", "unsupport address type"},
      {"000102", "unsupport address type"},
      {"000101c000", "read ipv4 failed: unexpected EOF"},
      {"00010420010db8", "read ipv6 failed: unexpected EOF"},
      {"0001010a000001", "blocked ip: [10 0 0 1]"},
      {"000104fd000000000000000000000000000001", "blocked ip: [253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1]"},
      {"000101c000020a", "read port failed: EOF"},
      {"000101c000020a01", "read port failed: unexpected EOF"},
      {"000101c000020a01bb", "read opt failed: EOF"},
      {"000101c000020a01bb01", "read tlv type failed: EOF"},
      {"000101c000020a01bb0107", "read tlv length failed: EOF"},
      {"000101c000020a01bb010705aabb", "read tlv value failed: unexpected EOF"},
      {"000101c000020a01bb00", "read CRLF failed: EOF"},
      {"000101c000020a01bb000d", "read CRLF failed: unexpected EOF"},
  };
  // The text must name the field where the data ran out: 01 07 05 aabb announces one option of
  // type 7 with 5 value bytes but holds 2, hence unexpected EOF. The blocked rows end right after
  // the address, which shows that the address is tested before the port is read.
  for (const auto& c : cases) {
    auto r = ReadHeaderBytes(HeaderTestHex(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error().Text(), c.err) << c.hex;
  }
  // Two options are skipped; any two bytes end the header; any command is accepted.
  auto ok = ReadHeaderBytes(HeaderTestHex("000901c000020a01bb020102aabb0300ffff"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // Command 9 has no constant, yet it passes. The options skipped are type 1 with aa bb and type 3
  // with no value.
  EXPECT_EQ(ok->command, 9);
  EXPECT_EQ(ok->target.String(), "192.0.2.10:443");
}

TEST(StreamHeaderTest, ReaderOverAStreamThatStraddlesReads) {
  base::Clock& clock = base::SystemClock();
  auto [a, b] = testing::ConnPair(false, clock);
  ASSERT_TRUE(a && b);
  base::Bytes h = *BuildStreamHeaderText(kCommandTCP, "[2001:db8::7]:8443");
  // One byte per write, so a field may arrive in pieces and ReadFull has to loop.
  for (uint8_t byte : h) ASSERT_FALSE(a->Write(base::ByteSpan(&byte, 1)));
  ASSERT_FALSE(a->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("tail"), 4)));
  ConnFieldReader r(*b);
  auto got = ReadStreamHeader(r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->target.String(), "[2001:db8::7]:8443");
  uint8_t rest[4];
  // The bytes after the header must still be there; a reader that took more than its fields need
  // would swallow the start of the payload.
  ASSERT_FALSE(r.ReadFull(rest, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 4), "tail");
}

TEST(IsBlockedIPTest, BlockedRanges) {
  auto ip = [](const char* s) { return base::net::IP::Parse(s)->ToBytes(); };
  // Cuts the address down to 4 bytes, since IsBlockedIP picks its rules by length.
  auto ip4 = [](const char* s) {
    auto v = *base::net::IP::Parse(s)->To4();
    return base::Bytes(v.begin(), v.end());
  };
  SetBlockPrivateAddr(false);
  EXPECT_FALSE(IsBlockedIP(ip4("10.0.0.1")));
  SetBlockPrivateAddr(true);
  for (const char* s : {"10.0.0.1", "172.31.255.255", "192.168.0.1", "100.65.0.1", "100.64.0.0",
                        "169.254.1.1", "29.1.2.3", "9.9.9.9", "11.0.0.1", "21.1.1.1", "22.1.1.1",
                        "26.1.1.1", "28.1.1.1", "30.1.1.1", "172.16.0.0"}) {
    EXPECT_TRUE(IsBlockedIP(ip4(s))) << s;
  }
  EXPECT_TRUE(IsBlockedIP(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(IsBlockedIP(ip("fd00::1")));
  EXPECT_TRUE(IsBlockedIP(ip("fc00::1")));
  // Several of these lie just outside a range: 172.15 and 172.32 around 172.16 to 172.31, 100.63
  // and 100.66 around 100.64 and 100.65.
  for (const char* s : {"100.66.0.1", "172.32.0.1", "203.0.113.5", "127.0.0.1", "8.8.8.8",
                        "172.15.0.1", "100.63.255.255", "192.169.0.1"}) {
    EXPECT_FALSE(IsBlockedIP(ip4(s))) << s;
  }
  EXPECT_FALSE(IsBlockedIP(ip("2001:db8::1")));
  EXPECT_FALSE(IsBlockedIP(ip("fe80::1")));
  // Neither 4 nor 16 bytes long, so no rule applies, though the first byte is 10.
  EXPECT_FALSE(IsBlockedIP(base::Bytes{10, 0, 0}));
}

TEST(OutboundConnTest, ControlHeaderPrecedesTheFirstCall) {
  auto inner = std::make_unique<testing::RecordingConn>();
  // Taken before the move, which passes on ownership but leaves the object where it is; rec is
  // good only while c holds it.
  auto* rec = inner.get();
  auto c = DialControl(std::move(inner));
  EXPECT_TRUE(rec->Writes().empty());
  ASSERT_FALSE(c->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("call"), 4)));
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 2u);  // the header in a write of its own
  EXPECT_EQ(base::HexEncode(w[0]), "000501000000000000000d0a");
  EXPECT_EQ(std::string(w[1].begin(), w[1].end()), "call");
  EXPECT_EQ(c->Sent(), 12u + 4u);
}

TEST(OutboundConnTest, ZeroByteWriteSendsTheHeader) {
  auto inner = std::make_unique<testing::RecordingConn>();
  auto* rec = inner.get();
  auto c = DialControl(std::move(inner));
  // An empty write is enough to push the header out, with no payload write after it.
  ASSERT_FALSE(c->Write({}));
  ASSERT_EQ(rec->Writes().size(), 1u);
  EXPECT_TRUE(c->HeaderSent());
  EXPECT_EQ(c->Sent(), 12u);
}

TEST(OutboundConnTest, FailedHeaderIsRetriedByTheNextWrite) {
  auto inner = std::make_unique<testing::RecordingConn>();
  auto* rec = inner.get();
  // The one injected failure hits the header, because that is the first write to reach the inner
  // connection.
  rec->FailWrites(1);
  auto c = DialControl(std::move(inner));
  base::Error e = c->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("x"), 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "write header failed: injected write failure");
  EXPECT_TRUE(rec->Writes().empty());  // the caller's bytes were not written
  EXPECT_FALSE(c->HeaderSent());
  EXPECT_EQ(c->Sent(), 0u);
  ASSERT_FALSE(c->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("y"), 1)));
  // The whole header goes out again, then 79, the byte of "y". The "x" of the failed call is not
  // kept, so a caller has to send it again.
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(base::HexEncode(w[0]), "000501000000000000000d0a");
  EXPECT_EQ(base::HexEncode(w[1]), "79");
}

TEST(OutboundConnTest, DialConnWritesTheTCPHeaderAtOnce) {
  auto inner = std::make_unique<testing::RecordingConn>();
  auto* rec = inner.get();
  // Unlike with DialControl, the header goes out without a Write from the caller.
  auto d = DialConn(std::move(inner), HeaderTestAddr("[::ffff:192.0.2.10]:443"));
  ASSERT_FALSE(d.err);
  ASSERT_EQ(rec->Writes().size(), 1u);
  EXPECT_EQ(base::HexEncode(rec->Writes()[0]), "000101c000020a01bb000d0a");
  rec->Feed(base::Bytes{1, 2, 3});
  uint8_t buf[8];
  auto n = d.conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(d.conn->Recv(), 3u);

  auto inner2 = std::make_unique<testing::RecordingConn>();
  inner2->FailWrites(1);
  auto d2 = DialConn(std::move(inner2), HeaderTestAddr("192.0.2.10:443"));
  // As the header is written while dialing, its failure comes back in err and not from a later
  // Write.
  ASSERT_TRUE(d2.err);
  EXPECT_EQ(d2.err.Text(), "write header failed: injected write failure");
}

TEST(OutboundConnTest, DatagramFlowNeverCarriesAHeader) {
  auto inner = std::make_unique<testing::RecordingConn>(true);
  auto* rec = inner.get();
  OutboundConn c(std::move(inner), HeaderTestAddr("192.0.2.10:53"), true, false, kConnTypeDatagram);
  // Five writes must stay five messages of one byte each; Sent stays at 5, with no header bytes
  // added.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(c.Write(base::Bytes{7}));
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 5u);
  for (auto& m : w) EXPECT_EQ(base::HexEncode(m), "07");
  EXPECT_EQ(c.Sent(), 5u);
}

}  // namespace
}  // namespace corvane::proxy
