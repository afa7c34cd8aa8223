/*
 * Drives the packer against fakes and checks the frames it returns, the header and size on the
 * wire, and the numbers it takes from the path. A typical test queues control frames or scripts
 * the frame source, packs for a fake path and reads the result back: Wire seals it, Header parses
 * its front, and Open decrypts it with a server-side unpacker. Two byte-level tests compare
 * packets sealed in their own buffer, on the test's thread or on writer threads, with a separately
 * sealed copy of the same plaintext. Others cover queueing from several threads and the packet
 * number generator alone. A path keeps counting across calls, so later checks in a test depend on
 * the packets packed before them.
 */
#include "quic/packet_packer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "quic/fixed_key_crypto_setup.h"
#include "quic/fixed_packer_path.h"
#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/packet_unpacker.h"
#include "quic/send_queue.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::PacketNumber;

// Priority 7, 10.0.0.2:4433 on eth1.
class FakePath : public FixedPackerPath {
 public:
  // The path's first packet takes the number next. Tests start higher when they need a longer
  // number in the header: 300, for example, takes two bytes and so leaves one byte less for frames
  // than 1 does.
  explicit FakePath(protocol::PathID id, PacketNumber next = 1)
      : FixedPackerPath(id, next, 7, *base::net::UDPAddr::Parse("10.0.0.2:4433"), "eth1") {}
};

// Both answers start false and may be changed between packets. handshakeComplete decides whether a
// Version512 header carries the path ID, and datagramRetransmit turns the flags of a tracked
// datagram packet from 1 into 3.
class FakeSession : public PackerSession {
 public:
  bool HandshakeComplete() const override { return handshakeComplete; }
  bool EnableDatagramRetransmit() const override { return datagramRetransmit; }
  bool handshakeComplete = false;
  bool datagramRetransmit = false;
};

// Hands out scripted frames and records what the packer asked for.
class ScriptedSource : public PackerFrameSource {
 public:
  StreamFrameList PopStreamFrames(protocol::PathID, PacketNumber, PacketNumber packetNumber,
                                  ByteCount maxBytes) override {
    // Recorded before looking at fill, so an empty list proves that the packer never asked for
    // stream frames, not merely that it got none.
    asked.push_back(maxBytes);
    StreamFrameList out;
    if (fill) {
      // The minimum length of a frame without data is its header, so the frame built below is
      // exactly maxBytes long. With fillExtra at 1 it is one byte too long, which the packer has
      // to refuse.
      const ByteCount header = *DataFrame(5, 0)->MinLength(protocol::Version39);
      out.push_back(DataFrame(5, maxBytes - header + fillExtra));
    }
    return out;
  }
  bool HasCryptoStreamFrame(protocol::PathID) override { return cryptoData; }
  StreamFramePtr PopCryptoStreamFrame(protocol::PathID, PacketNumber, ByteCount maxBytes) override {
    cryptoAsked.push_back(maxBytes);
    // One crypto frame per request from the test: once it is handed out, the next PackPacket takes
    // the regular route again.
    cryptoData = false;
    return DataFrame(1, 10);
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override {
    if (blocked.empty()) return std::nullopt;
    wire::BlockedFrame f = blocked.front();
    blocked.pop_front();
    return f;
  }

  static StreamFramePtr DataFrame(protocol::StreamID id, size_t n) {
    auto f = std::make_shared<wire::StreamFrame>();
    f->StreamID = id;
    f->Data.assign(n, 0xab);
    return f;
  }

  // Fill the room exactly with one frame of stream 5 (plus fillExtra bytes).
  bool fill = false;
  ByteCount fillExtra = 0;
  bool cryptoData = false;
  std::vector<ByteCount> asked, cryptoAsked;
  std::deque<wire::BlockedFrame> blocked;
};

// The same key and IV serve both directions, so a second instance made here can open, as the
// server, what the first one sealed as the client.
std::shared_ptr<const crypto::AEAD> TestAEAD() {
  const base::Bytes key(16, 0x11), iv(4, 0x22);
  return *crypto::NewAEADAESGCM12(key, key, iv, iv);
}

// The packet as it goes on the wire (sealed on the way).
base::ByteSpan Wire(PackedPacket& p) {
  // Tests call this more than once for the same packet, through Header and then Open, so they rely
  // on a repeated call giving the same bytes again. A failed seal is reported here and the test
  // continues with an empty span.
  base::Result<base::ByteSpan> b = p.raw.WireBytes();
  EXPECT_TRUE(b.ok()) << b.error().Text();
  return b.ok() ? *b : base::ByteSpan();
}

// Member order matters: the packer keeps references to the session, source, crypto setup and
// clock, so these are declared before it, built first and destroyed last.
struct Fixture {
  // Levels up to unencrypted get the keyless FNV protection and higher ones get AES-GCM. Both add
  // 12 bytes, so expected room differs between tests only through the header. In the initialisers,
  // version is the constructor's argument; the member of that name is declared last and is not yet
  // set when the packer is built.
  explicit Fixture(protocol::EncryptionLevel level = protocol::EncryptionForwardSecure,
                   protocol::VersionNumber version = protocol::Version39)
      : crypto(level, level <= protocol::EncryptionUnencrypted
                          ? crypto::NewNullAEADFNV128a(protocol::PerspectiveClient)
                          : TestAEAD()),
        packer(0x0102030405060708, protocol::PerspectiveClient, version, crypto, session, source,
               clock),
        version(version) {}

  // Parses with the client's perspective because that is who sent the packet. The perspective
  // names the sender, not the side doing the reading.
  wire::PublicHeader Header(PackedPacket& p) const {
    base::ByteReader r(Wire(p));
    base::Result<wire::PublicHeader> h =
        wire::ParsePublicHeader(r, protocol::PerspectiveClient, version);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return h.ok() ? *h : wire::PublicHeader{};
  }

  // Opens the packet with the server's view of the same keys.
  ackhandler::FrameList Open(PackedPacket& p) {
    const base::ByteSpan all = Wire(p);
    base::ByteReader r(all);
    base::Result<wire::PublicHeader> h =
        wire::ParsePublicHeader(r, protocol::PerspectiveClient, version);
    EXPECT_TRUE(h.ok());
    // The reader now stands just past the header. That position splits the datagram into the part
    // that is authenticated but readable and the sealed payload, and the unpacker needs both,
    // since the seal covers the header too.
    const size_t headerLen = r.Pos();
    // The server is given the level the packet was packed under. The keyless form depends on the
    // side, so it is made for the server here, while the AES-GCM keys are the same for both.
    FixedKeyCryptoSetup server(crypto.GetSealer().level,
                               crypto.GetSealer().level <= protocol::EncryptionUnencrypted
                                   ? crypto::NewNullAEADFNV128a(protocol::PerspectiveServer)
                                   : TestAEAD());
    PacketUnpacker unpacker(version, server);
    base::Result<UnpackedPacket> u = unpacker.Unpack(
        all.first(headerLen), *h, all.subspan(headerLen));
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? u->frames : ackhandler::FrameList{};
  }

  base::ManualClock clock;
  FakeSession session;
  ScriptedSource source;
  FixedKeyCryptoSetup crypto;
  PacketPacker packer;
  protocol::VersionNumber version;
};

// Builds a frame of exactly frameLen bytes, so a test can leave a chosen amount of room. The fixed
// part takes 11 bytes: frameLen must be at least that, and Goaway(700) gets a reason of 689
// characters.
std::shared_ptr<wire::GoawayFrame> Goaway(size_t frameLen) {
  auto f = std::make_shared<wire::GoawayFrame>();
  f->ReasonPhrase.assign(frameLen - 11, 'x');
  return f;
}

// The stream ID only serves to tell frames apart when a test checks their order.
std::shared_ptr<wire::WindowUpdateFrame> WindowUpdate(protocol::StreamID id) {
  auto f = std::make_shared<wire::WindowUpdateFrame>();
  f->StreamID = id;
  f->ByteOffset = 1000;
  return f;
}

// The cases sit on both sides of each change of length: 255 still fits one byte and 256 needs two,
// 65536 needs four, and 4294967296 goes straight to six. Nothing has been acknowledged on these
// paths, so the length follows from the number alone.
TEST(PacketPackerTest, PacketNumberLengthFollowsTheAbsoluteNumber) {
  const struct {
    PacketNumber next;
    protocol::PacketNumberLen len;
  } cases[] = {{1, 1},          {255, 1},        {256, 2},          {65535, 2},
               {65536, 4},      {4294967295, 4}, {4294967296ull, 6}, {1ull << 47, 6}};
  for (const auto& c : cases) {
    Fixture fx;
    FakePath path(1, c.next);
    // Without a queued frame PackPacket would return no packet, and there would be no header to
    // look at.
    fx.packer.QueueControlFrame(WindowUpdate(5), 1);
    auto p = fx.packer.PackPacket(path);
    ASSERT_TRUE(p.ok() && *p) << c.next;
    const wire::PublicHeader h = fx.Header(**p);
    EXPECT_EQ(h.PacketNumberLen, c.len) << c.next;
    EXPECT_EQ(h.PacketNumber, c.next);
    EXPECT_EQ((*p)->number, c.next);
    // Exactly one number is used per packet written.
    EXPECT_EQ(path.PacketNumbers().Peek(), c.next + 1);
  }
}

TEST(PacketPackerTest, FrameRoomIsTheLimitLessHeaderAndOverhead) {
  // Client, forward-secure, 1-byte number: flags, 8-byte ID, path ID, number = 11 bytes;
  // AES-GCM adds 12.
  Fixture fx;
  FakePath path(1);
  fx.source.fill = true;
  auto p = fx.packer.PackPacket(path);
  ASSERT_TRUE(p.ok() && *p) << p.error().Text();
  // 1350 less the 11 header bytes and 12 bytes of sealer overhead leaves 1327. The list has one
  // entry, so the source is asked once per packet.
  ASSERT_EQ(fx.source.asked, std::vector<ByteCount>{1327});
  EXPECT_EQ((*p)->raw.Len(), protocol::PacketSizeLimit);
  auto frames = fx.Open(**p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(static_cast<wire::StreamFrame&>(*frames[0]).Data.size(),
            1327 - *ScriptedSource::DataFrame(5, 0)->MinLength(fx.version));

  // One byte more than the room: refused, and no number is consumed.
  fx.source.fillExtra = 1;
  auto q = fx.packer.PackPacket(path);
  ASSERT_FALSE(q.ok());
  // The header's 11 bytes and a frame of 1328 make a buffer of 1339, and the overhead of 12 brings
  // it to 1351, one over the limit.
  EXPECT_EQ(q.error().Text(),
            "PacketPacker BUG: PathID 1 packet(overHead:12, bufferLen:1339, start:11) too large");
  // The first packet took number 1 and the refused one gave nothing away, so 2 is still next.
  EXPECT_EQ(path.PacketNumbers().Peek(), 2u);
}

// Two frames of 700 bytes need 1400, more than the 1327 available. The newer one goes alone and
// the older one has to stay queued for the next packet instead of being lost.
TEST(PacketPackerTest, ControlFramesGoNewestFirstAndStopAtTheFirstMisfit) {
  Fixture fx;
  FakePath path(1);
  auto a = Goaway(700), b = Goaway(700);
  fx.packer.QueueControlFrame(a, 1);
  fx.packer.QueueControlFrame(b, 1);
  auto p1 = fx.packer.PackPacket(path);
  ASSERT_TRUE(p1.ok() && *p1);
  ASSERT_EQ((*p1)->frames.size(), 1u);
  EXPECT_EQ((*p1)->frames[0], b);
  auto p2 = fx.packer.PackPacket(path);
  ASSERT_TRUE(p2.ok() && *p2);
  ASSERT_EQ((*p2)->frames.size(), 1u);
  EXPECT_EQ((*p2)->frames[0], a);

  // Small frames: all fit, newest first.
  auto c = WindowUpdate(3), d = WindowUpdate(5), e = WindowUpdate(7);
  // Queued for path 2 but packed on path 1 below: ordinary control frames are shared by all paths,
  // and the path given here does not bind them.
  for (const auto& f : {c, d, e}) fx.packer.QueueControlFrame(f, 2);
  auto p3 = fx.packer.PackPacket(path);
  ASSERT_TRUE(p3.ok() && *p3);
  EXPECT_EQ((*p3)->frames, (ackhandler::FrameList{e, d, c}));
  EXPECT_EQ(fx.packer.ControlFrameCount(), 0u);
}

// The threshold is strict. With 128 bytes left the source is not asked at all, and with 129 it is
// asked for exactly 129.
TEST(PacketPackerTest, StreamFramesOnlyWithMoreThan128BytesLeft) {
  const struct {
    ByteCount left;
    bool asked;
  } cases[] = {{127, false}, {128, false}, {129, true}, {200, true}};
  for (const auto& c : cases) {
    Fixture fx;
    FakePath path(1);
    // The control frame takes everything but c.left of the 1327 bytes: for 129 it is 1198 bytes
    // long.
    fx.packer.QueueControlFrame(Goaway(1327 - c.left), 1);
    auto p = fx.packer.PackPacket(path);
    ASSERT_TRUE(p.ok() && *p);
    if (c.asked) {
      EXPECT_EQ(fx.source.asked, std::vector<ByteCount>{c.left});
    } else {
      EXPECT_TRUE(fx.source.asked.empty()) << c.left;
    }
  }
}

// Stream data must not leave before the keys are secure, however much room there is. Control
// frames may, and the packet still announces the version.
TEST(PacketPackerTest, NoStreamFramesBelowTheSecureLevel) {
  Fixture fx(protocol::EncryptionUnencrypted);
  FakePath path(1);
  fx.packer.QueueControlFrame(WindowUpdate(5), 1);
  auto p = fx.packer.PackPacket(path);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_TRUE(fx.source.asked.empty());
  EXPECT_TRUE(fx.Header(**p).VersionFlag);
}

TEST(PacketPackerTest, RegularOrderIsStopWaitingAckControlStream) {
  Fixture fx;
  FakePath path(1, 300);
  auto sw = std::make_shared<wire::StopWaitingFrame>();
  sw->LeastUnacked = 290;
  auto ack = std::make_shared<wire::AckFrame>();
  ack->LargestAcked = 40;
  ack->LowestAcked = 1;
  ack->PacketReceivedTime = fx.clock.Now();
  auto wu = WindowUpdate(5);
  // Queued in the reverse of the order expected in the packet, so the result can only come from
  // the packer's own ordering and not from the order of arrival.
  fx.packer.QueueControlFrame(wu, 1);
  fx.packer.QueueControlFrame(ack, 1);
  fx.packer.QueueControlFrame(sw, 1);
  fx.source.fill = true;
  auto p = fx.packer.PackPacket(path);
  ASSERT_TRUE(p.ok() && *p) << p.error().Text();
  ASSERT_EQ((*p)->frames.size(), 4u);
  EXPECT_EQ((*p)->frames[0], sw);
  EXPECT_EQ((*p)->frames[1], ack);
  EXPECT_EQ((*p)->frames[2], wu);
  // The packer fills in the number and its length while composing, because the size of a
  // STOP_WAITING frame depends on the packet that carries it. Here the two-byte number 300 makes
  // the frame three bytes long.
  EXPECT_EQ(sw->PacketNumber, 300u);
  EXPECT_EQ(sw->PacketNumberLen, 2);
  // STOP_WAITING counts pnLen + 1; the stream frame got the rest of the 1326 bytes of room.
  EXPECT_EQ(fx.source.asked,
            std::vector<ByteCount>{1326 - 3 - *ack->MinLength(fx.version) - *wu->MinLength(fx.version)});
  // Packing takes the pending frames away, so the next packet does not repeat them.
  EXPECT_FALSE(fx.packer.PendingAck(1));
  EXPECT_FALSE(fx.packer.PendingStopWaiting(1));

  auto frames = fx.Open(**p);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(static_cast<wire::StopWaitingFrame&>(*frames[0]).LeastUnacked, 290u);
  EXPECT_EQ(static_cast<wire::AckFrame&>(*frames[1]).LargestAcked, 40u);
}

// A queued PING is dropped, which leaves the packer with nothing. That is a success with an empty
// result, not an error, and the path's number must stay put, or the peer would see a gap for a
// packet that was never sent.
TEST(PacketPackerTest, NothingToSendConsumesNoNumber) {
  Fixture fx;
  FakePath path(1);
  fx.packer.QueueControlFrame(std::make_shared<wire::PingFrame>(), 1);
  EXPECT_EQ(fx.packer.ControlFrameCount(), 0u);
  auto p = fx.packer.PackPacket(path);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(*p);
  EXPECT_EQ(path.PacketNumbers().Peek(), 1u);
}

// BLOCKED frames are collected after the packet's control frames have been chosen. The first
// packet therefore holds only the WINDOW_UPDATE, while both BLOCKED frames move to the shared list
// and leave with the second.
TEST(PacketPackerTest, BlockedFramesWaitForALaterPacket) {
  Fixture fx;
  FakePath path(1);
  fx.source.blocked = {wire::BlockedFrame{}, wire::BlockedFrame{}};
  fx.source.blocked[0].StreamID = 5;
  fx.source.blocked[1].StreamID = 7;
  fx.packer.QueueControlFrame(WindowUpdate(9), 1);
  auto p1 = fx.packer.PackPacket(path);
  ASSERT_TRUE(p1.ok() && *p1);
  EXPECT_EQ((*p1)->frames.size(), 1u);
  EXPECT_EQ(fx.packer.ControlFrameCount(), 2u);
  auto p2 = fx.packer.PackPacket(path);
  ASSERT_TRUE(p2.ok() && *p2);
  ASSERT_EQ((*p2)->frames.size(), 2u);
  // Queued oldest first, so the newer (stream 7) leads.
  EXPECT_EQ(static_cast<wire::BlockedFrame&>(*(*p2)->frames[0]).StreamID, 7u);
}

// A client sends the version until the level is forward-secure, and not at the disabled level
// either. The path is 5 throughout, yet the header carries it only with Version512 and a complete
// handshake; otherwise the field is 0.
TEST(PacketPackerTest, HeaderVersionAndPathID) {
  const struct {
    protocol::EncryptionLevel level;
    protocol::VersionNumber version;
    bool handshakeComplete;
    bool versionFlag;
    protocol::PathID pathID;
  } cases[] = {
      {protocol::EncryptionUnencrypted, protocol::Version39, false, true, 0},
      {protocol::EncryptionSecure, protocol::Version39, false, true, 0},
      {protocol::EncryptionForwardSecure, protocol::Version39, true, false, 0},
      {protocol::EncryptionDisabled, protocol::Version39, true, false, 0},
      {protocol::EncryptionForwardSecure, protocol::Version512, false, false, 0},
      {protocol::EncryptionForwardSecure, protocol::Version512, true, false, 5},
  };
  for (const auto& c : cases) {
    Fixture fx(c.level, c.version);
    fx.session.handshakeComplete = c.handshakeComplete;
    FakePath path(5);
    auto p = fx.packer.PackPathInfo(path);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    const wire::PublicHeader h = fx.Header(*p);
    EXPECT_EQ(h.VersionFlag, c.versionFlag) << c.level;
    EXPECT_EQ(h.PathID, c.pathID) << c.level << " " << c.version;
    // At the disabled level only the header is checked.
    if (c.level == protocol::EncryptionDisabled) continue;
    auto frames = fx.Open(*p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(static_cast<wire::PathInfoFrame&>(*frames[0]),
              wire::PathInfoFrame(5, 7, "10.0.0.2:4433", "eth1"));
  }
}

// PING packets and datagrams without AckPresent go out as number 0 in one byte, although the path
// stands at 42, and leave the path's counter alone. Several packets may therefore share the number
// 0.
TEST(PacketPackerTest, UntrackedPacketsCarryNumberZero) {
  Fixture fx;
  FakePath path(1, 42);
  auto untracked = std::make_shared<wire::DatagramFlowFrame>();
  untracked->Data = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    auto p = i < 2 ? fx.packer.PackPing(std::make_shared<wire::PingFrame>(), path)
                   : fx.packer.PackDatagramFlow(untracked, path);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->number, 0u);
    EXPECT_EQ(p->flags, 0);
    EXPECT_EQ(fx.Header(*p).PacketNumber, 0u);
    EXPECT_EQ(fx.Header(*p).PacketNumberLen, 1);
    EXPECT_EQ(fx.Open(*p).size(), 1u);
  }
  EXPECT_EQ(path.PacketNumbers().Peek(), 42u);

  // Tracked datagram packets take the path's next number: flags 1, or 3 with retransmission.
  for (bool retransmit : {false, true}) {
    fx.session.datagramRetransmit = retransmit;
    auto tracked = std::make_shared<wire::DatagramFlowFrame>();
    // AckPresent is what makes a datagram tracked, so the packet takes a real number and carries
    // flags.
    tracked->AckPresent = true;
    const PacketNumber want = path.PacketNumbers().Peek();
    auto p = fx.packer.PackDatagramFlow(tracked, path);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->flags, retransmit ? 3 : 1);
    EXPECT_EQ(p->number, want);
    EXPECT_EQ(fx.Header(*p).PacketNumber, want);
  }
  auto p = fx.packer.PackPathInfo(path);
  ASSERT_TRUE(p.ok());
  // The two tracked datagrams used 42 and 43; the three untracked packets before them used
  // nothing.
  EXPECT_EQ(p->number, 44u);
}

// Here the ACK leads and STOP_WAITING follows, the opposite of a regular packet. Calling without a
// pending ACK is an error, so the caller has to know that one is waiting.
TEST(PacketPackerTest, AckPacketPutsTheAckFirst) {
  Fixture fx;
  FakePath path(2, 9);
  auto none = fx.packer.PackAckPacket(path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "packet packer BUG: no ack frame queued");

  auto ack = std::make_shared<wire::AckFrame>();
  ack->LargestAcked = 3;
  ack->LowestAcked = 1;
  ack->clock = &fx.clock;
  auto sw = std::make_shared<wire::StopWaitingFrame>();
  sw->LeastUnacked = 5;
  fx.packer.QueueControlFrame(sw, 2);
  fx.packer.QueueControlFrame(ack, 2);
  auto p = fx.packer.PackAckPacket(path);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->frames, (ackhandler::FrameList{ack, sw}));
  // The number is still 9, so the failed call above did not consume one.
  EXPECT_EQ(sw->PacketNumber, 9u);
  EXPECT_FALSE(fx.packer.PendingAck(2));
  EXPECT_FALSE(fx.packer.PendingStopWaiting(2));
  EXPECT_EQ(fx.Open(*p).size(), 2u);
}

// A crypto-stream packet carries its one frame and nothing else. The ACK is neither packed nor
// dropped and waits for a later packet.
TEST(PacketPackerTest, CryptoStreamPacketLeavesTheAckPending) {
  Fixture fx(protocol::EncryptionUnencrypted);
  FakePath path(1);
  auto ack = std::make_shared<wire::AckFrame>();
  ack->LargestAcked = 1;
  ack->LowestAcked = 1;
  fx.packer.QueueControlFrame(ack, 1);
  fx.source.cryptoData = true;
  auto p = fx.packer.PackPacket(path);
  ASSERT_TRUE(p.ok() && *p) << p.error().Text();
  // The version adds 4 bytes to the 11-byte header; the null AEAD 12.
  EXPECT_EQ(fx.source.cryptoAsked, std::vector<ByteCount>{1300 - 15 - 12});
  ASSERT_EQ((*p)->frames.size(), 1u);
  EXPECT_EQ(fx.packer.PendingAck(1), ack);
  EXPECT_EQ((*p)->encryptionLevel, protocol::EncryptionUnencrypted);
}

// The record's level is checked first, then the pending STOP_WAITING. Both refusals come before a
// number is taken, so the packet that succeeds still gets 20. The lost frames keep their recorded
// order, unlike queued control frames, which go newest first.
TEST(PacketPackerTest, HandshakeRetransmission) {
  Fixture fx(protocol::EncryptionSecure);
  FakePath path(1, 20);
  ackhandler::Packet record;
  record.EncryptionLevel = protocol::EncryptionForwardSecure;
  auto fs = fx.packer.PackHandshakeRetransmission(record, path);
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Text(),
            "PacketPacker BUG: forward-secure encrypted handshake packets don't need special "
            "treatment");

  record.EncryptionLevel = protocol::EncryptionSecure;
  record.Frames = {WindowUpdate(5), WindowUpdate(7)};
  auto noSW = fx.packer.PackHandshakeRetransmission(record, path);
  ASSERT_FALSE(noSW.ok());
  EXPECT_EQ(noSW.error().Text(),
            "PacketPacker BUG: Handshake retransmissions must contain a StopWaitingFrame");

  auto sw = std::make_shared<wire::StopWaitingFrame>();
  sw->LeastUnacked = 18;
  fx.packer.QueueControlFrame(sw, 1);
  auto p = fx.packer.PackHandshakeRetransmission(record, path);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The very frame objects of the record are sent again, not copies, behind the STOP_WAITING
  // frame.
  EXPECT_EQ(p->frames, (ackhandler::FrameList{sw, record.Frames[0], record.Frames[1]}));
  EXPECT_EQ(p->encryptionLevel, protocol::EncryptionSecure);
  EXPECT_EQ(p->number, 20u);
  EXPECT_FALSE(fx.packer.PendingStopWaiting(1));
  EXPECT_EQ(fx.Open(*p).size(), 3u);
}

// Covers two ways to fail, one while a frame is written and one because the frame is larger than a
// whole packet. Neither may use up a number or keep a buffer out of the pool, so the count of
// outstanding buffers ends where it began.
TEST(PacketPackerTest, FailedPacketConsumesNoNumberAndKeepsTheBufferPool) {
  Fixture fx;
  FakePath path(1);
  const auto before = GetPacketBufferPoolStats();
  auto cc = std::make_shared<wire::ConnectionCloseFrame>();
  cc->ReasonPhrase.assign(70000, 'r');  // refused by the frame writer
  auto p = fx.packer.PackConnectionClose(cc, path);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(path.PacketNumbers().Peek(), 1u);
  auto big = std::make_shared<wire::DatagramFlowFrame>();
  big->Data.assign(1400, 1);
  auto d = fx.packer.PackDatagramFlow(big, path);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "PacketPacker BUG: datagram packet too large");
  EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), before.Outstanding());
}

// Hands out one STREAM frame of random bytes: n of them, or as many as fill the room (n 0).
class RandomStreamFrame : public ScriptedSource {
 public:
  // A fixed seed makes the bytes the same on every run, so a mismatch can be reproduced.
  RandomStreamFrame(size_t n, uint32_t seed) : n_(n), rng_(seed) {}
  StreamFrameList PopStreamFrames(protocol::PathID, PacketNumber, PacketNumber,
                                  ByteCount maxBytes) override {
    auto f = std::make_shared<wire::StreamFrame>();
    f->StreamID = 5;
    f->Offset = 0x10000;
    f->DataLenPresent = true;
    // The offset and the length flag are set before this because they are part of the header whose
    // size is subtracted. Setting them later could make the frame outgrow the room.
    const size_t n = n_ ? n_ : maxBytes - *f->MinLength(protocol::Version39);
    for (size_t i = 0; i < n; ++i) f->Data.push_back(static_cast<uint8_t>(rng_()));
    return {f};
  }

 private:
  size_t n_;
  std::mt19937 rng_;
};

// Every protection form, made with keys derived from `keyByte` (the unencrypted forms have none).
struct SealForm {
  const char* name;
  protocol::EncryptionLevel level;
  std::shared_ptr<const crypto::AEAD> (*make)(uint8_t keyByte);
};
// The two AES-GCM forms differ in IV length, 4 and 12 bytes, and their IV byte is one above the
// key byte: 0x11 gives 0x12. The last two forms ignore the byte, so for them a change of key
// changes nothing.
const SealForm kSealForms[] = {
    {"aes-gcm-12", protocol::EncryptionForwardSecure,
     [](uint8_t k) {
       const base::Bytes key(16, k), iv(4, static_cast<uint8_t>(k + 1));
       return *crypto::NewAEADAESGCM12(key, key, iv, iv);
     }},
    {"aes-gcm-16", protocol::EncryptionForwardSecure,
     [](uint8_t k) {
       const base::Bytes key(16, k), iv(12, static_cast<uint8_t>(k + 1));
       return *crypto::NewAEADAESGCM(key, key, iv, iv);
     }},
    {"fnv-128", protocol::EncryptionSecure,
     [](uint8_t) { return crypto::NewNullAEADFNV128a(protocol::PerspectiveClient); }},
    {"disabled", protocol::EncryptionDisabled,
     [](uint8_t) { return crypto::NewDisableAEAD(protocol::PerspectiveClient); }},
};

// What sealing the packet at once gives: its header (as the datagram carries it) followed by a
// separate copy of its frames' plaintext sealed with `aead` under the packet's number.
base::Bytes SealedAtOnce(base::ByteSpan datagram, const ackhandler::FrameList& frames,
                         PacketNumber number, const crypto::AEAD& aead) {
  // Parsing serves only to find where the header ends. The header is then copied from the datagram
  // itself, so what the comparison tests is the sealed payload.
  base::ByteReader r(datagram);
  EXPECT_TRUE(wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::Version39).ok());
  const base::Bytes header(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(r.Pos()));
  base::Bytes plaintext;
  // The frames are written a second time, which works only as long as they have not been changed
  // since the packet was packed.
  for (const auto& f : frames) EXPECT_FALSE(f->Write(plaintext, protocol::Version39));
  base::Bytes out = header;
  // The packet number and the header both go into the seal, so a packet sealed under another
  // number or over another header would give different bytes in the authenticated forms.
  const base::Bytes sealed = crypto::SealToBytes(aead, plaintext, number, header);
  EXPECT_EQ(sealed.size(), plaintext.size() + aead.Overhead());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The packer seals in place, inside the packet buffer. Its packets must be byte for byte what
// sealing a separate copy of the same plaintext gives, for every protection form, at payload
// lengths on and off the cipher's 16-byte blocks, and with a control frame in front.
TEST(PacketPackerTest, SealingInPlaceGivesTheBytesOfSealingACopy) {
  // These are data lengths; the 0 at the end asks for a frame that fills the packet. The values
  // around 16 end just before, on and just after a block's worth of data.
  const size_t dataLens[] = {1, 15, 16, 17, 129, 1024, 0};
  for (const SealForm& form : kSealForms) {
    const std::shared_ptr<const crypto::AEAD> aead = form.make(0x11);
    for (bool withControl : {false, true}) {
      for (size_t n : dataLens) {
        SCOPED_TRACE(std::string(form.name) + (withControl ? " after a control frame" : "") +
                     " data " + std::to_string(n));
        base::ManualClock clock;
        FakeSession session;
        session.handshakeComplete = true;
        RandomStreamFrame source(n, static_cast<uint32_t>(n + 1));
        FixedKeyCryptoSetup crypto(form.level, aead);
        PacketPacker packer(0x0102030405060708, protocol::PerspectiveClient, protocol::Version39,
                            crypto, session, source, clock);
        FakePath path(1, 0x1234);
        if (withControl) packer.QueueControlFrame(WindowUpdate(7), 1);
        base::Result<std::optional<PackedPacket>> p = packer.PackPacket(path);
        ASSERT_TRUE(p.ok() && *p) << (p.ok() ? "no packet" : p.error().Text());
        PackedPacket& packet = **p;
        ASSERT_EQ(packet.frames.size(), withControl ? 2u : 1u);
        // The size on the wire is known before the seal.
        const size_t packedLen = packet.raw.Len();
        // Packing leaves the payload in plaintext, and the call to Wire below seals it. The length
        // was read before that, so the later comparison shows that it already counted the
        // overhead.
        ASSERT_FALSE(packet.raw.Sealed());
        const base::ByteSpan sealed = Wire(packet);
        // A copy, because the span points into the packet's own buffer.
        const base::Bytes wire(sealed.begin(), sealed.end());
        EXPECT_EQ(wire.size(), packedLen);
        EXPECT_EQ(wire, SealedAtOnce(wire, packet.frames, packet.number, *aead));
        // Holds for every form although their overheads may differ, because the room offered to
        // the source is reduced by the overhead of the sealer in use.
        if (n == 0) {
          EXPECT_EQ(packet.raw.Len(), protocol::PacketSizeLimit);
        }
      }
    }
  }
}

// A crypto setup whose keys the test changes, as the handshake changes them.
class SwitchableCrypto : public FixedKeyCryptoSetup {
 public:
  // The base class gets no keys, since GetSealer is overridden and answers from this class's own
  // pair.
  SwitchableCrypto(protocol::EncryptionLevel level, std::shared_ptr<const crypto::AEAD> aead)
      : FixedKeyCryptoSetup(level, nullptr), level_(level), aead_(std::move(aead)) {}
  handshake::SealerAtLevel GetSealer() override { return {level_, aead_}; }
  // Affects only later calls of GetSealer; a packet already packed has to hold on to the sealer it
  // was given. There is no lock, because the test switches keys before any writer runs.
  void Switch(std::shared_ptr<const crypto::AEAD> aead) { aead_ = std::move(aead); }

 private:
  protocol::EncryptionLevel level_;
  std::shared_ptr<const crypto::AEAD> aead_;
};

// A connection that keeps a copy of every datagram written.
class RecordingConn : public PacketWriter {
 public:
  // Runs on a writer thread, hence the lock. The bytes are copied because the packet's buffer goes
  // back to the pool after the write, and reporting the full size tells the caller that nothing
  // was cut short.
  base::Result<size_t> Write(base::ByteSpan d) override {
    std::lock_guard<std::mutex> l(mu_);
    written_.emplace_back(d.begin(), d.end());
    return d.size();
  }
  uint64_t SendErrStats() const override { return 0; }
  std::vector<base::Bytes> Written() const {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Bytes> written_;
};

// Packets handed to the paths' writers unsealed and sealed there, two writer threads sharing
// one sealer while the packer goes on packing, are byte for byte the packets sealed at once;
// and a packet packed before a key change is sealed with the key it was packed under, even
// when its writer only gets to it after the change.
TEST(PacketPackerTest, PacketsSealedOnTheWritersEqualPacketsSealedAtOnce) {
  // Packets alternate between two paths, so a round puts 20 on each and both rounds together 40.
  constexpr int kPerRound = 40;
  for (const SealForm& form : kSealForms) {
    SCOPED_TRACE(form.name);
    const std::shared_ptr<const crypto::AEAD> before = form.make(0x11), after = form.make(0x55);
    // Taken anew for each form before anything is packed, so the check at the end counts only this
    // form's buffers.
    const int64_t outstanding = GetPacketBufferPoolStats().Outstanding();
    base::ManualClock clock;
    FakeSession session;
    session.handshakeComplete = true;
    RandomStreamFrame source(0, 7);  // full packets
    SwitchableCrypto crypto(form.level, before);
    PacketPacker packer(0x0102030405060708, protocol::PerspectiveClient, protocol::Version39,
                        crypto, session, source, clock);
    FakePath paths[] = {FakePath(1), FakePath(3)};
    RecordingConn conns[2];
    std::atomic<uint64_t> tx{0};
    SendQueue queues[] = {SendQueue(conns[0], tx), SendQueue(conns[1], tx)};
    struct Sent {
      ackhandler::FrameList frames;
      PacketNumber number;
      std::shared_ptr<const crypto::AEAD> aead;
    };
    std::vector<Sent> sent[2];
    // A failed ASSERT inside the lambda leaves only the lambda, and the test carries on after it.
    auto packAndSend = [&](const std::shared_ptr<const crypto::AEAD>& aead) {
      for (int i = 0; i < kPerRound; ++i) {
        const int k = i % 2;
        // Adds a control frame at i = 0, 5, 10 and so on. These indexes alternate between even and
        // odd, so both paths get four such packets per round. The list is shared, but the
        // PackPacket that follows at once takes the frame.
        if (i % 5 == 0) packer.QueueControlFrame(WindowUpdate(7), paths[k].PathID());
        base::Result<std::optional<PackedPacket>> p = packer.PackPacket(paths[k]);
        ASSERT_TRUE(p.ok() && *p) << (p.ok() ? "no packet" : p.error().Text());
        // Remembers the sealer in force when the packet was packed, which may no longer be the
        // current one when the writer reaches it.
        sent[k].push_back({(*p)->frames, (*p)->number, aead});
        queues[k].Send(1, paths[k].PathID(), std::move((*p)->raw));
      }
    };
    // With no writer running, each queue must accept its 20 packets without waiting for room.
    packAndSend(before);  // waits in the queues: no writer runs yet
    // The switch falls between packing the first round and sealing it. A writer that asked for the
    // current sealer instead of the packet's own would produce different bytes for the AES-GCM
    // forms.
    crypto.Switch(after);
    base::Task writers[] = {base::Spawn("sendq1", [&] { (void)queues[0].Run(); }),
                            base::Spawn("sendq3", [&] { (void)queues[1].Run(); })};
    packAndSend(after);
    // Closing comes before joining, since Run would otherwise go on waiting for packets. The size
    // check below also requires that packets still queued at the close are written.
    for (SendQueue& q : queues) q.Close();
    for (base::Task& w : writers) w.Join();

    for (int k = 0; k < 2; ++k) {
      const std::vector<base::Bytes> written = conns[k].Written();
      // Equal sizes allow comparison by index: a queue sends in the order it was filled, so packet
      // i written is packet i packed.
      ASSERT_EQ(written.size(), sent[k].size());
      for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE("path " + std::to_string(paths[k].PathID()) + " packet " + std::to_string(i));
        const Sent& s = sent[k][i];
        EXPECT_EQ(written[i], SealedAtOnce(written[i], s.frames, s.number, *s.aead));
      }
    }
    // After the join no writer holds a packet, so all buffers must be back in the pool.
    EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), outstanding);
  }
}

// Only the given path is cleared, and path 4 keeps its ACK. The frames are left blank because
// nothing is packed here.
TEST(PacketPackerTest, ResetPackerForgetsThePathsPendingFrames) {
  Fixture fx;
  FakePath path(3);
  fx.packer.QueueControlFrame(std::make_shared<wire::AckFrame>(), 3);
  fx.packer.QueueControlFrame(std::make_shared<wire::StopWaitingFrame>(), 3);
  fx.packer.QueueControlFrame(std::make_shared<wire::AckFrame>(), 4);
  fx.packer.ResetPacker(3, false);
  EXPECT_FALSE(fx.packer.PendingAck(3));
  EXPECT_FALSE(fx.packer.PendingStopWaiting(3));
  EXPECT_TRUE(fx.packer.PendingAck(4));
}

TEST(PacketPackerTest, ControlFramesQueuedFromOtherTasksAllGoOut) {
  Fixture fx;
  FakePath path(1);
  constexpr int kTasks = 3, kEach = 400;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value, since the loop variable changes and then goes away while the threads
    // run.
    tasks.emplace_back([&fx, t] {
      for (int i = 0; i < kEach; ++i) {
        auto f = std::make_shared<wire::RstStreamFrame>();
        // The tasks use streams 5, 7 and 9, which the counting below maps back to 0, 1 and 2 with
        // (id - 5) / 2.
        f->StreamID = static_cast<protocol::StreamID>(5 + 2 * t);
        f->ByteOffset = static_cast<ByteCount>(i);
        fx.packer.QueueControlFrame(f, 1);
      }
    });
  }
  std::vector<int> seen(kTasks, 0);
  int total = 0;
  // Bounded: every frame goes out in some packet once all tasks are done.
  for (int round = 0; round < 100000 && total < kTasks * kEach; ++round) {
    auto p = fx.packer.PackPacket(path);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // An empty result is normal here: the packer has simply overtaken the tasks.
    if (!*p) continue;
    EXPECT_LE((*p)->raw.Len(), protocol::PacketSizeLimit);
    for (const auto& f : (*p)->frames) {
      ++seen[(static_cast<wire::RstStreamFrame&>(*f).StreamID - 5) / 2];
      ++total;
    }
  }
  // If the rounds ran out before the tasks had queued everything, the loop below sends the rest.
  // All frames are queued by then, so an empty result is now a failure.
  for (auto& t : tasks) t.join();
  while (total < kTasks * kEach) {
    auto p = fx.packer.PackPacket(path);
    ASSERT_TRUE(p.ok() && *p);
    for (const auto& f : (*p)->frames) {
      ++seen[(static_cast<wire::RstStreamFrame&>(*f).StreamID - 5) / 2];
      ++total;
    }
  }
  // Exactly 400 per task shows that no frame was lost and none was sent twice.
  EXPECT_EQ(seen, std::vector<int>(kTasks, kEach));
  EXPECT_EQ(fx.packer.ControlFrameCount(), 0u);
}

TEST(PacketNumberGeneratorTest, CountsWithoutGapsUnlessASkipPointIsSet) {
  PacketNumberGenerator plain(1, 500);
  for (PacketNumber want = 1; want <= 1000; ++want) ASSERT_EQ(plain.Pop(), want);

  // Two draws are scripted, one for each skip point reached. The first is the largest value of the
  // formula below, and the second fails.
  std::vector<base::Result<uint16_t>> draws = {uint16_t{32767}, base::Error::New("no entropy")};
  size_t drawn = 0;
  PacketNumberGenerator skipping(1, 500, 3, [&]() { return draws[drawn++]; });
  EXPECT_EQ(skipping.Pop(), 1u);
  EXPECT_EQ(skipping.Pop(), 2u);
  // Number 3 was the skip point, so after 2 the generator goes straight to 4 and draws the next
  // point.
  EXPECT_EQ(skipping.Peek(), 4u);
  // next 4 + 2 + 32767 * 499 / 32767.
  EXPECT_EQ(skipping.NextToSkip(), 505u);
  while (skipping.Peek() < 504) skipping.Pop();
  EXPECT_EQ(skipping.Pop(), 504u);
  // Number 505 is passed over in its turn. That uses the second draw, which fails, and the old
  // point now lies behind the next number.
  EXPECT_EQ(skipping.Peek(), 506u);
  // The random source failed: the old skip point stays.
  EXPECT_EQ(skipping.NextToSkip(), 505u);
}

}  // namespace
}  // namespace quic
