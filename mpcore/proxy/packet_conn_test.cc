/*
 * Drives FramedPacketConn through its public calls and checks the exact bytes that reach the inner
 * connection, or the datagram or error a reader gets from prepared bytes. Most tests use a
 * RecordingConn: a raw pointer taken before it is moved into the framed connection arms failures
 * and reads the recorded writes, and is valid only while that connection lives. Socket pairs cover
 * the two round trips. Batching limits, address blocking and DNS sniffing are process-wide, so the
 * fixture resets them around each test, and a manual clock makes the time limits exact.
 */
#include "mpcore/proxy/packet_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "mpcore/proxy/encrypt_ipv4.h"
#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/proxy/proxy_test_conns.h"

namespace corvane::proxy {
namespace {

using testing::RecordingConn;

// The text must be a valid address with a port, since the parse result is dereferenced untested.
base::net::UDPAddr FrameTestAddr(const char* text) { return *base::net::UDPAddr::Parse(text); }
// Byte i is seed + 7 * i modulo 256, so byte 0 is the seed itself and tells payloads of equal
// length apart: seed 9 gives 9, 16, 23.
base::Bytes FrameTestPayload(size_t n, uint8_t seed = 1) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Restores the process-wide limits and switches after each test.
class PacketConnTest : public ::testing::Test {
 protected:
  // The default limits write every frame at once; a test that wants batching calls Batched()
  // first, before it builds its connection.
  void SetUp() override {
    SetPacketConnConfig(UdpBatchConfig{});
    SetBlockPrivateAddr(true);
    ResetDNSSniffForTest();
  }
  // Runs the reset again so that limits or a sniff queue set by one test do not reach others in
  // the same process.
  void TearDown() override { SetUp(); }
  void Batched() { SetPacketConnConfig(UdpBatchConfig{8, 9000, base::Duration::Milliseconds(10)}); }
  base::ManualClock clock_;
};

TEST_F(PacketConnTest, FrameBytes) {
  base::Bytes f;
  ASSERT_FALSE(AppendUDPFrame(f, base::Bytes{192, 0, 2, 10}, 53, base::Bytes{0xaa, 0xbb}));
  // Type 01, address c000020a, port 0035 (53), length 0002, then 0d0a and the payload. The 11
  // bytes ahead of an IPv4 payload are the overhead that the size checks below add in.
  EXPECT_EQ(base::HexEncode(f), "01c000020a003500020d0aaabb");
  base::Bytes big(kMaxUDPPayload + 1);
  base::Bytes g;
  EXPECT_EQ(AppendUDPFrame(g, base::Bytes{1, 2, 3, 4}, 1, big).Text(), "payload length too large");
  // The framer appends to the caller's buffer, so a refusal must leave no partial frame there to
  // corrupt what follows.
  EXPECT_TRUE(g.empty());
}

TEST_F(PacketConnTest, ProcessStartLimitsWriteEveryFrameAtOnce) {
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  auto pc = DialPacket(FrameTestAddr("192.0.2.10:9999"), std::move(inner), kConnTypeStream, clock_);
  // With maxDist 1 the first buffered frame already meets the count limit (1 >= 1); the clock
  // stands still and plays no part.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(pc->WriteTo(base::Bytes{uint8_t(i)}, FrameTestAddr("192.0.2.10:9999")));
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 4u);  // the command-3 header, then one write per frame
  // Header and frame both carry 01, c000020a and port 270f (9999). The header adds command 03 and
  // has no payload; the frame has length 0001 before 0d0a and its single payload byte 00 after it.
  EXPECT_EQ(base::HexEncode(w[0]), "000301c000020a270f000d0a");
  EXPECT_EQ(base::HexEncode(w[1]), "01c000020a270f00010d0a00");
  EXPECT_FALSE(pc->WatchStarted());
}

// The watch task runs beside this test on the same manual clock. It writes only when more than 20
// ms have passed since the last write, and the clock gets no further than 10 ms plus 1 ns from
// one, so the writes counted here come from WriteTo.
TEST_F(PacketConnTest, BatchingByCountBytesAndTime) {
  Batched();
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  FramedPacketConn pc(std::move(inner), kConnTypeStream, clock_);
  auto to = FrameTestAddr("192.0.2.10:9999");
  // The first frame leaves at once (no write yet).
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(10), to));
  EXPECT_EQ(rec->Writes().size(), 1u);
  EXPECT_TRUE(pc.WatchStarted());
  // Seven small frames within 10 ms stay; the eighth leaves with them (count >= 8).
  for (int i = 0; i < 7; ++i) {
    // Seven steps leave the clock 7 ms after the first write, under the 10 ms limit, so only the
    // count can release this batch.
    clock_.Advance(base::Duration::Milliseconds(1));
    ASSERT_FALSE(pc.WriteTo(FrameTestPayload(10), to));
  }
  EXPECT_EQ(rec->Writes().size(), 1u);
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(10), to));
  ASSERT_EQ(rec->Writes().size(), 2u);
  // Each frame is 11 bytes of head plus 10 of payload; the first frame is not among these eight.
  EXPECT_EQ(rec->Writes()[1].size(), 8u * 21u);
  // Bytes: reaching exactly 9000 buffered bytes writes (>=).
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(9000 - 11 - 100 - 11), to));
  // The payload was 8878 bytes, so 8889 are buffered. The next frame adds 11 + 100 and brings the
  // total to exactly 9000.
  EXPECT_EQ(rec->Writes().size(), 2u);
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(100), to));
  ASSERT_EQ(rec->Writes().size(), 3u);
  EXPECT_EQ(rec->Writes()[2].size(), 9000u);
  // Time: exactly Timeout after the last write is not more than Timeout (>): stays.
  clock_.Advance(base::Duration::Milliseconds(10));
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(1), to));
  EXPECT_EQ(rec->Writes().size(), 3u);
  // More than Timeout since the last write: leaves at once with what was buffered.
  clock_.Advance(base::Duration::Nanoseconds(1));
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(2), to));
  ASSERT_EQ(rec->Writes().size(), 4u);
  // The 1-byte payload held back above makes 12 bytes, and the 2-byte one that released it makes
  // 13.
  EXPECT_EQ(rec->Writes()[3].size(), 12u + 13u);
  pc.Close();
}

TEST_F(PacketConnTest, WatchTaskOnTheInjectedClock) {
  Batched();
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  FramedPacketConn pc(std::move(inner), kConnTypeStream, clock_);
  auto to = FrameTestAddr("192.0.2.10:9999");
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(10), to));
  // The frame before this one left at once; this one stays buffered and is what the watch task has
  // to write.
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(10), to));
  EXPECT_EQ(rec->Writes().size(), 1u);
  // A pass with nothing due still returns true; false is reserved for a failed write.
  EXPECT_TRUE(pc.WatchPass());
  clock_.Advance(base::Duration::Milliseconds(20));
  EXPECT_TRUE(pc.WatchPass());  // 20 ms is not more than 2 x 10 ms
  EXPECT_EQ(rec->Writes().size(), 1u);
  // Let the task's ticker reach its next ticks: past 20 ms the watch task writes.
  for (int i = 0; i < 100 && rec->Writes().size() < 2; ++i) {
    // The task has its own thread but ticks on the manual clock, so each 1 ms step is followed by
    // up to 200 real sleeps of 100 us in which it can wake. The loop stops at the second write, or
    // gives up after 100 steps.
    clock_.Advance(base::Duration::Milliseconds(1));
    for (int k = 0; k < 200 && rec->Writes().size() < 2; ++k) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // the task's thread runs
    }
  }
  ASSERT_EQ(rec->Writes().size(), 2u);
  EXPECT_EQ(rec->Writes()[1].size(), 21u);
  EXPECT_EQ(pc.Buffered(), 0u);
  pc.Close();
}

TEST_F(PacketConnTest, DatagramFlowOneFramePerMessageAndNoHeader) {
  Batched();
  auto inner = std::make_unique<RecordingConn>(true);
  auto* rec = inner.get();
  auto pc =
      DialPacket(FrameTestAddr("192.0.2.10:9999"), std::move(inner), kConnTypeDatagram, clock_);
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(pc->WriteTo(FrameTestPayload(5), FrameTestAddr("[2001:db8::1]:7")));
  auto w = rec->Writes();
  // On a stream the limit of 8 would hold frames back. Five messages for five calls show that each
  // frame left alone and that DialPacket sent no header first.
  ASSERT_EQ(w.size(), 5u);
  for (auto& m : w) {
    // An IPv6 head is 23 bytes: type 1, address 16, port 2, length 2 and 0d0a.
    EXPECT_EQ(m.size(), 23u + 5u);
    EXPECT_EQ(m[0], kAddrTypeIPv6);
  }
  EXPECT_FALSE(pc->WatchStarted());
}

TEST_F(PacketConnTest, FailedWriteOnADatagramFlowDropsTheFrame) {
  auto inner = std::make_unique<RecordingConn>(true);
  auto* rec = inner.get();
  FramedPacketConn pc(std::move(inner), kConnTypeDatagram, clock_);
  auto to = FrameTestAddr("192.0.2.10:9999");
  rec->FailWrites(1);
  EXPECT_TRUE(pc.WriteTo(FrameTestPayload(5, 1), to));
  EXPECT_EQ(pc.DroppedFrames(), 1u);
  ASSERT_FALSE(pc.WriteTo(FrameTestPayload(5, 9), to));
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 16u);  // only its own frame
  // Offset 11 is the first payload byte after an IPv4 head. It holds the second payload's seed, so
  // nothing of the dropped frame was sent with it.
  EXPECT_EQ(w[0][11], 9);
  EXPECT_FALSE(pc.Failed());
}

TEST_F(PacketConnTest, FailedWriteOnAStreamFailsTheConnection) {
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  FramedPacketConn pc(std::move(inner), kConnTypeStream, clock_);
  auto to = FrameTestAddr("192.0.2.10:9999");
  rec->FailWrites(1);
  // The default limits write inside WriteTo, so the failure comes back from this call and not from
  // a later flush.
  EXPECT_TRUE(pc.WriteTo(FrameTestPayload(5), to));
  EXPECT_TRUE(pc.Failed());
  EXPECT_TRUE(rec->Closed());
  EXPECT_EQ(pc.Buffered(), 0u);
  base::Error e = pc.WriteTo(FrameTestPayload(5), to);
  ASSERT_TRUE(e);
  // Only one failure was armed and it is used up, so this error comes from the framed connection's
  // own failed state, which keeps the first cause in its text.
  EXPECT_EQ(e.Text(), "framed connection failed: injected write failure");
}

TEST_F(PacketConnTest, DestinationsWithoutAnIPAreRefused) {
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  FramedPacketConn pc(std::move(inner), kConnTypeStream, clock_);
  base::Error e = pc.WriteTo(FrameTestPayload(5), base::net::UDPAddr{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "invalid destination :0: not an IP address");
  EXPECT_TRUE(rec->Writes().empty());
  // A SOCKS5 domain target ("a.io" is 4 bytes) is refused before it reaches the framer.
  auto a = socks5::ParseAddr("a.io:53");
  ASSERT_TRUE(a);
  auto t = UDPTargetOf(*a);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "UDP target a.io:53 is a domain name: only IP targets can be framed");
  auto ip = UDPTargetOf(*socks5::ParseAddr("192.0.2.1:53"));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->String(), "192.0.2.1:53");
  EXPECT_EQ(pc.WriteTo(base::Bytes(kMaxUDPPayload + 1), FrameTestAddr("192.0.2.1:1")).Text(),
            "payload length too large");
  // Refusals do not fail the connection: after a missing address and an oversized payload it still
  // takes one of the largest size.
  EXPECT_FALSE(pc.WriteTo(base::Bytes(kMaxUDPPayload), FrameTestAddr("192.0.2.1:1")));
}

// Frames written on one end of a stream read back on the other, across partial reads.
TEST_F(PacketConnTest, StreamRoundTripWithStraddlingReads) {
  SetBlockPrivateAddr(false);
  // The sockets run on the system clock, since nothing advances the manual one in this test.
  auto [a, b] = testing::ConnPair(false, base::SystemClock());
  ASSERT_TRUE(a && b);
  base::Bytes all;
  std::vector<std::pair<base::net::UDPAddr, base::Bytes>> sent;
  for (int i = 0; i < 50; ++i) {
    auto to = FrameTestAddr(i % 2 ? "[2001:db8::5]:5353" : "198.51.100.7:53");
    // Lengths run from 0 (i = 0) to 2910 (i = 30), so the first frame is empty and must read back
    // as a success of 0 bytes, not as the end of the stream.
    base::Bytes p = FrameTestPayload(static_cast<size_t>(i * 97 % 3000), uint8_t(i));
    // The framer is given no address type: 4 address bytes or 16 decide it.
    ASSERT_FALSE(AppendUDPFrame(
        all, to.ip.Is4() ? base::ByteSpan(to.ip.To4()->data(), 4) : to.ip.Bytes(), to.port, p));
    sent.emplace_back(to, p);
  }
  // The frames are cut into odd pieces on the way.
  std::thread writer([&, c = a.get()] {
    size_t at = 0, k = 1;
    while (at < all.size()) {
      size_t n = std::min(all.size() - at, k);
      EXPECT_FALSE(c->Write(base::ByteSpan(all.data() + at, n)));
      at += n;
      // Piece sizes go 1, 4, 13, 40, 121, 364, 92 and so on. The + 1 keeps them above zero, so the
      // loop always advances, and the cuts fall inside heads as well as payloads.
      k = k * 3 % 1001 + 1;
    }
  });
  FramedPacketConn pc(std::move(b), kConnTypeStream, clock_);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  for (auto& [to, p] : sent) {
    base::net::UDPAddr from;
    auto n = pc.ReadFrom(buf.data(), buf.size(), from);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_TRUE(from.Equal(to)) << from.String();
    ASSERT_EQ(*n, p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  }
  // Join before closing, because the thread still writes through a raw pointer to this end. After
  // the close the reader stands at a frame boundary and gets a plain EOF.
  writer.join();
  a->Close();
  base::net::UDPAddr from;
  EXPECT_TRUE(pc.ReadFrom(buf.data(), buf.size(), from).error().IsEOF());
}

TEST_F(PacketConnTest, DatagramFlowRoundTripOverASocketPair) {
  auto [a, b] = testing::ConnPair(true, base::SystemClock());
  ASSERT_TRUE(a && b);
  FramedPacketConn w(std::move(a), kConnTypeDatagram, clock_);
  FramedPacketConn r(std::move(b), kConnTypeDatagram, clock_);
  base::Bytes big = FrameTestPayload(kMaxUDPPayload, 3);
  // Both messages are written before either is read, so the sockets must hold them; ConnPair asks
  // for 1 MiB buffers for this kind of pair.
  ASSERT_FALSE(w.WriteTo(big, FrameTestAddr("[2001:db8::9]:443")));
  ASSERT_FALSE(w.WriteTo(base::Bytes{1, 2}, FrameTestAddr("203.0.113.5:80")));
  std::vector<uint8_t> buf(kMaxUDPPayload);
  base::net::UDPAddr from;
  auto n = r.ReadFrom(buf.data(), buf.size(), from);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, kMaxUDPPayload);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
  EXPECT_EQ(from.String(), "[2001:db8::9]:443");
  auto p = r.ReadPacket(from);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(base::HexEncode(*p), "0102");
  EXPECT_EQ(from.String(), "203.0.113.5:80");
}

TEST_F(PacketConnTest, ReaderErrorsOnADatagramFlow) {
  // A message that ends just before a field gives "EOF", one that ends inside it "unexpected EOF":
  // 01cb007105 has a full address and no port, while one more byte leaves half a port. Length ffeb
  // is 65515, one above the limit, and is refused before any payload is looked for.
  const struct {
    const char* hex;
    const char* err;
  } cases[] = {
      {"03c000020a", "unsupport address type"},
      {"01c000", "read ipv4 failed: unexpected EOF"},
      {"04c000", "read ipv6 failed: unexpected EOF"},
      {"01cb007105", "read port failed: EOF"},
      {"01cb00710500", "read port failed: unexpected EOF"},
      {"01cb0071050035", "read length failed: EOF"},
      {"01cb00710500350000", "read crlf failed: EOF"},
      {"01cb0071050035ffeb0d0a", "payload length too large"},
      {"01cb007105003500050d0aaabb", "read payload failed: unexpected EOF"},
      {"01cb007105003500050d0a", "read payload failed: EOF"},
      {"01c0a80101003500010d0a00", "blocked ip: [192 168 1 1]"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_unique<RecordingConn>(true);
    base::Bytes m;
    ASSERT_TRUE(base::HexDecode(c.hex, m));
    inner->Feed(m);
    // Each row gets its own connection, so bytes left over from one malformed message cannot
    // affect the next.
    FramedPacketConn pc(std::move(inner), kConnTypeDatagram, clock_);
    std::vector<uint8_t> buf(kMaxUDPPayload);
    base::net::UDPAddr from;
    auto n = pc.ReadFrom(buf.data(), buf.size(), from);
    ASSERT_FALSE(n.ok()) << c.hex;
    EXPECT_EQ(n.error().Text(), c.err) << c.hex;
  }
  // The largest length is accepted; with the switch off a private source is delivered.
  SetBlockPrivateAddr(false);
  auto inner = std::make_unique<RecordingConn>(true);
  base::Bytes m;
  ASSERT_FALSE(AppendUDPFrame(m, base::Bytes{192, 168, 1, 1}, 53, base::Bytes(kMaxUDPPayload, 5)));
  inner->Feed(m);
  FramedPacketConn pc(std::move(inner), kConnTypeDatagram, clock_);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  base::net::UDPAddr from;
  auto n = pc.ReadFrom(buf.data(), buf.size(), from);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, kMaxUDPPayload);
  EXPECT_EQ(from.String(), "192.168.1.1:53");
}

TEST_F(PacketConnTest, BlockedFrameOnAStreamKeepsTheStreamInStep) {
  auto inner = std::make_unique<RecordingConn>();
  base::Bytes m;
  ASSERT_FALSE(AppendUDPFrame(m, base::Bytes{10, 0, 0, 1}, 9, base::Bytes{1, 2, 3}));
  ASSERT_FALSE(AppendUDPFrame(m, base::Bytes{203, 0, 113, 5}, 9, base::Bytes{4}));
  inner->Feed(m);
  FramedPacketConn pc(std::move(inner), kConnTypeStream, clock_);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  base::net::UDPAddr from;
  auto n = pc.ReadFrom(buf.data(), buf.size(), from);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "blocked ip: [10 0 0 1]");
  // The blocked frame's payload must have been consumed before its error was returned. Had 01 02
  // 03 been left in the stream, this read would take 01 as the type and 02 03 01 cb as the
  // address.
  n = pc.ReadFrom(buf.data(), buf.size(), from);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(from.String(), "203.0.113.5:9");
}

TEST_F(PacketConnTest, EncryptConnObfuscatesAndDecodes) {
  base::Bytes sign{'t', 'e', 's', 't', '-', 's', 'i', 'g', 'n'};
  auto inner = std::make_unique<RecordingConn>();
  auto* rec = inner.get();
  auto d = DialEncryptPacket(FrameTestAddr("192.0.2.10:53"), std::move(inner), kConnTypeStream,
                             sign, clock_);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->obfuscatedTarget.String(), "119.244.251.18:53");
  ASSERT_FALSE(d->conn->WriteTo(base::Bytes{0x42}, FrameTestAddr("192.0.2.10:53")));
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(base::HexEncode(w[0]), "00030177f4fb120035000d0a");
  EXPECT_EQ(base::HexEncode(w[1]), "0177f4fb12003500010d0a42");
  EXPECT_EQ(d->conn->WriteTo(base::Bytes{1}, FrameTestAddr("[2001:db8::1]:53")).Text(),
            "invalid ipv4 address");
  // The refused IPv6 destination left nothing on the wire: still just the header and one frame.
  EXPECT_EQ(rec->Writes().size(), 2u);
  EXPECT_FALSE(DialEncryptPacket(FrameTestAddr("[2001:db8::1]:53"),
                                 std::make_unique<RecordingConn>(), 0, sign, clock_)
                   .ok());
  // Replies: a public decoded source is delivered decoded; a private one is refused.
  auto masked = [&](std::array<uint8_t, 4> a) { return *EncryptIPv4(base::ByteSpan(a), sign); };
  auto in = std::make_unique<RecordingConn>(true);
  base::Bytes m1, m2, m3;
  auto pub = masked({203, 0, 113, 5});
  auto priv = masked({192, 168, 1, 1});
  ASSERT_FALSE(AppendUDPFrame(m1, pub, 53, base::Bytes{9}));
  ASSERT_FALSE(AppendUDPFrame(m2, priv, 53, base::Bytes{9}));
  // A 16-byte address cannot be decoded with a sign, so this frame must fail even though it is
  // well formed.
  ASSERT_FALSE(AppendUDPFrame(m3, base::Bytes(16, 0x20), 53, base::Bytes{9}));
  in->Feed(m1);
  in->Feed(m2);
  in->Feed(m3);
  FramedPacketConn r(std::move(in), kConnTypeDatagram, clock_, sign);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  base::net::UDPAddr from;
  ASSERT_TRUE(r.ReadFrom(buf.data(), buf.size(), from).ok());
  EXPECT_EQ(from.String(), "203.0.113.5:53");
  EXPECT_EQ(r.ReadFrom(buf.data(), buf.size(), from).error().Text(), "blocked ip: [192 168 1 1]");
  EXPECT_EQ(r.ReadFrom(buf.data(), buf.size(), from).error().Text(), "invalid ipv4 address");
}

// A DNS reply for example.test A 192.0.2.1.
base::Bytes FrameTestDNSReply() {
  // ID 1234, flags 8180 (a reply), one question, one answer and no further records.
  std::string hex = "123481800001000100000000";
  hex += "07" + base::HexEncode(base::ByteSpan(reinterpret_cast<const uint8_t*>("example"), 7));
  hex += "04" + base::HexEncode(base::ByteSpan(reinterpret_cast<const uint8_t*>("test"), 4));
  // Closes the name and the question (type A, class IN). The answer's name c00c points back to
  // offset 12, just past the header; then come a TTL of 60 s, length 4 and c0000201.
  hex += "0000010001c00c000100010000003c0004c0000201";
  base::Bytes m;
  // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(base::HexDecode(hex, m));
  return m;
}

TEST_F(PacketConnTest, DNSRepliesFromPort53ArePosted) {
  auto ch = std::make_shared<base::Chan<DnsSniffData>>(100);
  auto in = std::make_unique<RecordingConn>(true);
  auto* rec = in.get();
  base::Bytes m;
  ASSERT_FALSE(AppendUDPFrame(m, base::Bytes{8, 8, 8, 8}, 53, FrameTestDNSReply()));
  // The same reply is queued twice: one read happens with sniffing off, the other after the queue
  // is registered.
  rec->Feed(m);
  rec->Feed(m);
  FramedPacketConn r(std::move(in), kConnTypeDatagram, clock_);
  std::vector<uint8_t> buf(kMaxUDPPayload);
  base::net::UDPAddr from;
  ASSERT_TRUE(r.ReadFrom(buf.data(), buf.size(), from).ok());
  EXPECT_FALSE(ch->TryRecv());  // switch off: nothing
  RegisterDNSSniffDataChan(ch);
  ASSERT_TRUE(r.ReadFrom(buf.data(), buf.size(), from).ok());
  auto d = ch->TryRecv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Domain, "example.test");
  ASSERT_EQ(d->IPs.size(), 1u);
  EXPECT_EQ(d->IPs[0].String(), "192.0.2.1");
  // One datagram posts one entry, and the reply read before registration is not posted late.
  EXPECT_FALSE(ch->TryRecv());
}

}  // namespace
}  // namespace corvane::proxy
