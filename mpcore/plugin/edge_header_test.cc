/*
 * Tests the header bytes on their own, then the plugin that sends them. The first group builds and
 * parses headers without any network. The second runs real loopback sockets, with the test playing
 * the edge gateway, and adds a connection whose writes fail. Together they fix the byte layout,
 * where the header is sent, and what happens when it cannot be.
 */
#include "mpcore/plugin/edge_header.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp_listener.h"
#include "mpcore/plugin/proxies.h"

namespace corvane::plugin {
namespace {

TEST(EdgeHeaderTest, NotesVector) {
  auto h = BuildEdgeHeaderText("192.0.2.10:443", "tok", 0x65000000);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(base::HexEncode(*h), "4c3401000000c000020a01bb65000000734969f2");
  EXPECT_EQ(h->size(), kEdgeHeaderLenIPv4);
}

TEST(EdgeHeaderTest, FormsAndToken) {
  auto mapped = *BuildEdgeHeaderText("[::ffff:192.0.2.10]:443", "tok", 0x65000000);
  // An IPv4-mapped address must give the very same bytes as the plain form, CRC included, because
  // it is shortened to 4 bytes before hashing.
  EXPECT_EQ(base::HexEncode(mapped), "4c3401000000c000020a01bb65000000734969f2");
  auto v6 = *BuildEdgeHeaderText("[2001:db8::1]:53", "tok", 1);
  EXPECT_EQ(v6.size(), kEdgeHeaderLenIPv6);
  EXPECT_EQ(base::HexEncode(base::ByteSpan(v6.data(), 6)), "4c3481000000");
  // The token changes only the CRC and appears nowhere.
  auto other = *BuildEdgeHeaderText("192.0.2.10:443", "other", 0x65000000);
  // The first 16 bytes hold everything but the CRC, which therefore starts at hex digit 32.
  EXPECT_TRUE(std::equal(other.begin(), other.begin() + 16, mapped.begin()));
  EXPECT_NE(base::HexEncode(other).substr(32), base::HexEncode(mapped).substr(32));
  // A host name, a missing port and a port that is not a number are each refused.
  EXPECT_FALSE(BuildEdgeHeaderText("a.io:443", "tok", 0).ok());
  EXPECT_FALSE(BuildEdgeHeaderText("1.2.3.4", "tok", 0).ok());
  EXPECT_FALSE(BuildEdgeHeaderText("1.2.3.4:x", "tok", 0).ok());
}

TEST(EdgeHeaderTest, ParseChecksMagicFlagsAndCRC) {
  auto h = *BuildEdgeHeaderText("[2001:db8::1]:53", "tok", 77);
  auto p = ParseEdgeHeader(h, "tok");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->crcOK);
  EXPECT_EQ(p->target.String(), "[2001:db8::1]:53");
  EXPECT_EQ(p->timestamp, 77u);
  EXPECT_EQ(p->length, 32u);
  EXPECT_FALSE(ParseEdgeHeader(h, "tok2")->crcOK);
  // Starts at 6 because a change in the magic or the flags is an error of its own. From there on a
  // flipped bit still parses, whether it hits a hashed field or the stored CRC, and must show up
  // in `crcOK`.
  for (size_t i = 6; i < h.size(); ++i) {
    auto flipped = h;
    flipped[i] ^= 0x01;
    auto q = ParseEdgeHeader(flipped, "tok");
    ASSERT_TRUE(q.ok());
    EXPECT_FALSE(q->crcOK) << i;
  }
  auto bad = h;
  bad[0] = 'X';
  EXPECT_EQ(ParseEdgeHeader(bad, "tok").error().Text(), "bad magic");
  bad = h;
  bad[2] = 0x02;
  EXPECT_EQ(ParseEdgeHeader(bad, "tok").error().Text(), "bad flags 02000000");
}

// The plugin dials the edge gateway, writes the header once and then passes bytes unchanged.
TEST(QuindleTest, DialSendsTheHeaderThenBytes) {
  base::Clock& clock = base::SystemClock();
  auto ln = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), clock);
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  std::string gw = (*ln)->Addr().String();
  base::Bytes got;
  std::thread edge([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.ok());
    uint8_t buf[64];
    // TCP may deliver the header and the payload in pieces, so the loop reads until it has 20 + 5
    // bytes or the connection ends.
    while (got.size() < 25) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.insert(got.end(), buf, buf + *n);
    }
  });
  Quindle q(gw, "tok");
  auto c = q.Dial("tcp", "192.0.2.10:443");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>("hello"), 5)));
  // Joining first makes `got` complete and lets this thread read it without a lock.
  edge.join();
  ASSERT_EQ(got.size(), 25u);
  auto h = ParseEdgeHeader(got, "tok");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->crcOK);
  EXPECT_EQ(h->target.String(), "192.0.2.10:443");
  EXPECT_EQ(std::string(got.begin() + 20, got.end()), "hello");
  EXPECT_EQ(q.GetProxyType(), 1);
  // A target that is not an IP fails the dial.
  EXPECT_FALSE(Quindle(gw, "tok").Dial("tcp", "a.io:443").ok());
}

TEST(QuindleTest, UDPHeaderOnEveryDatagramAndRepliesFromTheLatestDestination) {
  base::Clock& clock = base::SystemClock();
  auto edge = base::net::UDPSocket::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), clock);
  ASSERT_TRUE(edge.ok());
  Quindle q((*edge)->LocalAddr().String(), "tok");
  auto pc = q.ListenUDP("udp", {});
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto* qpc = static_cast<QuindlePacketConn*>(pc->get());
  ASSERT_FALSE((*pc)->WriteTo(base::Bytes(100, 1), *base::net::UDPAddr::Parse("192.0.2.1:7")));
  // The count includes the header, 100 + 20 here and 3 + 32 for the IPv6 target below, so the
  // header size follows each datagram's own destination.
  EXPECT_EQ(qpc->LastSentBytes(), 120u);
  ASSERT_FALSE((*pc)->WriteTo(base::Bytes(3, 2), *base::net::UDPAddr::Parse("[2001:db8::2]:9")));
  EXPECT_EQ(qpc->LastSentBytes(), 35u);
  uint8_t buf[2048];
  base::net::UDPAddr from;
  auto n = (*edge)->RecvFrom(buf, sizeof buf, from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 120u);
  EXPECT_TRUE(ParseEdgeHeader(base::ByteSpan(buf, *n), "tok")->crcOK);
  n = (*edge)->RecvFrom(buf, sizeof buf, from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 35u);
  // `from` is the plugin socket's address as the edge saw it. The reply carries no header, and
  // ReadFrom must name the second destination as its source, not the edge.
  ASSERT_FALSE((*edge)->SendTo(base::Bytes{'o', 'k'}, from));
  base::net::UDPAddr src;
  auto r = (*pc)->ReadFrom(buf, sizeof buf, src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(src.String(), "[2001:db8::2]:9");
}

// Fails every write and records Close through a flag owned by the test, which can still be read
// after the connection itself is gone.
class EdgeFailingConn final : public base::net::Conn {
 public:
  explicit EdgeFailingConn(bool* closed) : closed_(closed) {}
  base::Result<size_t> Read(uint8_t*, size_t) override { return base::Error::EOF_(); }
  base::Error Write(base::ByteSpan) override { return base::Error::New("broken pipe"); }
  base::Error Close() override {
    *closed_ = true;
    return {};
  }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}

 private:
  bool* closed_;
};

TEST(QuindleTest, FailedHeaderWriteFailsTheDial) {
  bool closed = false;
  auto r = StartEdgeConn(std::make_unique<EdgeFailingConn>(&closed), "192.0.2.10:443", "tok", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "write edge header failed: broken pipe");
  // A failed header write must also close the connection it was given, since the caller gets only
  // the error back.
  EXPECT_TRUE(closed);
}

TEST(PluginTest, EmptyGatewayDialsDirectly) {
  base::Clock& clock = base::SystemClock();
  auto ln = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), clock);
  ASSERT_TRUE(ln.ok());
  // Installs a plugin without a gateway for the free Dial function below, which takes no plugin
  // argument; the null at the end keeps it from staying in place for other tests.
  Init(New("", "tok"));
  std::thread t([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.ok());
    uint8_t b[4];
    auto n = (*c)->Read(b, 4);
    ASSERT_TRUE(n.ok());
    // With a header in front, the first byte would be 'L'.
    EXPECT_EQ(b[0], 'x');  // no edge header in front
  });
  auto c = Dial("tcp", (*ln)->Addr().String());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write(base::Bytes{'x'}));
  t.join();
  Init(nullptr);
}

}  // namespace
}  // namespace corvane::plugin
