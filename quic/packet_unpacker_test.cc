/*
 * Seals small hand-written payloads as a client would, opens them with a server-side
 * PacketUnpacker and checks the frames or the error that come out. Received does the sealing and
 * holds all that one packet needs; the tests alter its bytes before unpacking to make opening
 * fail, or afterwards to show that frames own their data. Tables of payloads cover frame order,
 * error codes and the reuse of one record for several packets. The failing payloads also check
 * that the pool gets its buffer back.
 */
#include "quic/packet_unpacker.h"

#include <gtest/gtest.h>

#include "quic/fixed_key_crypto_setup.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/packet_buffer.h"
#include "quic/qerr/errors.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;

// A typo in a payload literal fails the test here and names the string, instead of showing up
// later as a puzzling parse error.
base::Bytes Hex(std::string_view s) {
  base::Bytes b;
  EXPECT_TRUE(base::HexDecode(std::string(s), b)) << s;
  return b;
}

// Up to the unencrypted level the null AEAD depends on the perspective, so the two ends must ask
// with their own. Above it, both directions share one key and one IV, so what the client seals the
// server opens and `p` plays no part.
std::shared_ptr<const crypto::AEAD> AEADFor(EncryptionLevel level, protocol::Perspective p) {
  if (level <= protocol::EncryptionUnencrypted) return crypto::NewNullAEADFNV128a(p);
  const base::Bytes key(16, 0x5a), iv(4, 0xa5);
  return *crypto::NewAEADAESGCM12(key, key, iv, iv);
}

// A client's packet number 9 with `plaintext` sealed at `level`, opened by the server side.
struct Received {
  // The header must be written before the payload is sealed, because its bytes are the associated
  // data. The 9 given to the seal has to equal hdr.PacketNumber, which the unpacker uses to open.
  Received(EncryptionLevel level, const base::Bytes& plaintext)
      : server(level, AEADFor(level, protocol::PerspectiveServer)) {
    hdr.ConnectionID = 77;
    hdr.PacketNumber = 9;
    hdr.PacketNumberLen = 1;
    EXPECT_FALSE(hdr.Write(header, protocol::Version39, protocol::PerspectiveClient));
    payload = crypto::SealToBytes(*AEADFor(level, protocol::PerspectiveClient), plaintext, 9, header);
  }
  // A new unpacker for each call, so no result can depend on an earlier packet.
  base::Result<UnpackedPacket> Unpack() {
    PacketUnpacker u(protocol::Version39, server);
    return u.Unpack(header, hdr, payload);
  }
  // Uses the overload that fills the caller's record, where leftovers of an earlier packet could
  // show.
  base::Error UnpackInto(UnpackedPacket& out) {
    PacketUnpacker u(protocol::Version39, server);
    return u.Unpack(header, hdr, payload, out);
  }

  FixedKeyCryptoSetup server;
  wire::PublicHeader hdr;
  base::Bytes header, payload;
};

std::vector<wire::FrameKind> Kinds(const UnpackedPacket& p) {
  std::vector<wire::FrameKind> k;
  for (const auto& f : p.frames) k.push_back(f->Kind());
  return k;
}

TEST(PacketUnpackerTest, FramesInPayloadOrder) {
  using K = wire::FrameKind;
  // An ACK of packet 1 as the frame writer makes it.
  wire::AckFrame ack;
  ack.LargestAcked = 1;
  ack.LowestAcked = 1;
  base::Bytes ackBytes;
  ASSERT_FALSE(ack.WriteAt(ackBytes, protocol::Version39, base::Time()));
  const std::string ackHex = base::HexEncode(ackBytes);

  // Adjacent literals join before the + is applied, so the third case is one payload of ping, two
  // padding bytes and the ACK built above. In the last case the second frame shows that parsing
  // goes on after the tolerated ranges error.
  const struct {
    const char* name;
    EncryptionLevel level;
    std::string payloadHex;
    std::vector<K> kinds;
  } cases[] = {
      {"padding only", 3, "000000", {}},
      {"ping, padding, ack", 3, "0700010007" "0000" + ackHex, {K::kPing, K::kAck}},
      {"stream 1 unencrypted", 1, "a0010003616263", {K::kStream}},
      {"stream 3 secure", 2, "a0030003616263", {K::kStream}},
      {"close_path with bad ranges, then paths", 3, "110310010502ff01" "12ff02012435033435",
       {K::kClosePath, K::kPaths}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received rx(c.level, Hex(c.payloadHex));
    auto p = rx.Unpack();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->encryptionLevel, c.level);
    EXPECT_EQ(Kinds(*p), c.kinds);
  }
}

TEST(PacketUnpackerTest, ErrorCodesAndTexts) {
  // Each row gives the kind of error as well as its code, since the plain and the code-only errors
  // take other routes than the wrapped ones. Rows without a text leave the parser's wording free
  // to change.
  const struct {
    const char* name;
    EncryptionLevel level;
    const char* payloadHex;
    base::ErrorKind kind;
    qerr::ErrorCode code;
    const char* text;  // the whole error text, or nullptr when only the code matters
  } cases[] = {
      {"empty", 3, "", base::ErrorKind::kCode, qerr::MissingPayload, "MissingPayload"},
      {"congestion feedback", 3, "25", base::ErrorKind::kPlain, 0,
       "unimplemented: CONGESTION_FEEDBACK"},
      {"unknown 0x0a", 3, "0a", base::ErrorKind::kQuic, qerr::InvalidFrameData,
       "InvalidFrameData: unknown type byte 0xa"},
      {"unknown 0x1f after a ping", 3, "0700010007" "1f", base::ErrorKind::kQuic,
       qerr::InvalidFrameData, "InvalidFrameData: unknown type byte 0x1f"},
      {"stream 3 unencrypted", 1, "a0030003616263", base::ErrorKind::kQuic,
       qerr::UnencryptedStreamData,
       "UnencryptedStreamData: received unencrypted stream data on stream 3"},
      {"truncated stream", 3, "a00300ff61", base::ErrorKind::kQuic, qerr::InvalidStreamData,
       nullptr},
      {"truncated ack", 3, "40", base::ErrorKind::kQuic, qerr::InvalidAckData, nullptr},
      {"truncated window update", 3, "0400", base::ErrorKind::kQuic,
       qerr::InvalidWindowUpdateData, nullptr},
      {"truncated rst_stream", 3, "01", base::ErrorKind::kQuic, qerr::InvalidRstStreamData,
       nullptr},
      {"stop_waiting past the packet", 3, "060a", base::ErrorKind::kQuic,
       qerr::InvalidStopWaitingData, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the packet is built, so the comparison at the end of the round covers the whole
    // unpacking.
    const auto before = GetPacketBufferPoolStats();
    Received rx(c.level, Hex(c.payloadHex));
    auto p = rx.Unpack();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Kind(), c.kind) << p.error().Text();
    EXPECT_EQ(p.error().Code(), c.code) << p.error().Text();
    if (c.text) {
      EXPECT_EQ(p.error().Text(), c.text);
    }
    EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), before.Outstanding());
  }
}

TEST(PacketUnpackerTest, AFlippedByteFailsToOpen) {
  // The values choose what to damage: 0 flips the first sealed byte, 3 goes to the header branch
  // and is not used as an index.
  for (size_t at : {size_t{0}, size_t{3}}) {
    Received rx(protocol::EncryptionForwardSecure, Hex("0700010007"));
    if (at < 3) {
      rx.payload[at] ^= 0x01;
    } else {
      // `hdr` stays as it was, so the packet number is still 9 and the changed associated data
      // alone makes opening fail.
      rx.header.back() ^= 0x01;  // the associated data
    }
    auto p = rx.Unpack();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Kind(), base::ErrorKind::kQuic);
    EXPECT_EQ(p.error().Code(), qerr::DecryptionFailure);
  }
}

// The receive path hands in one record per packet; what it held before never shows through.
TEST(PacketUnpackerTest, ACallersRecordHoldsOnlyTheLastPacket) {
  using K = wire::FrameKind;
  // The order of the steps matters. The third fails after its ping has parsed, so that ping must
  // be dropped again; the fourth leaves a ping behind, which the fifth must clear although it
  // never gets as far as parsing.
  const struct {
    const char* name;
    EncryptionLevel level;
    const char* payloadHex;
    bool flip;  // a byte of the sealed payload flipped
    bool ok;
    std::vector<K> kinds;
  } steps[] = {
      {"ping, stream", 3, "0700010007" "a0050003616263", false, true, {K::kPing, K::kStream}},
      {"stream alone", 2, "a0030003616263", false, true, {K::kStream}},
      {"ping, then an unknown type", 3, "0700010007" "1f", false, false, {}},
      {"ping", 3, "0700010007", false, true, {K::kPing}},
      {"does not open", 3, "0700010007", true, false, {}},
  };
  // Declared outside the loop on purpose: a record made anew in each step could not carry anything
  // over.
  UnpackedPacket out;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Received rx(s.level, Hex(s.payloadHex));
    if (s.flip) rx.payload[0] ^= 0x01;
    const base::Error e = rx.UnpackInto(out);
    EXPECT_EQ(!e, s.ok) << e.Text();
    EXPECT_EQ(Kinds(out), s.kinds);
    // A failed packet must also reset the level, or the record would still show that of the step
    // before.
    EXPECT_EQ(out.encryptionLevel, s.ok ? s.level : protocol::EncryptionUnspecified);
  }
}

TEST(PacketUnpackerTest, StreamDataOutlivesThePacket) {
  Received rx(protocol::EncryptionForwardSecure, Hex("a0050003616263"));
  auto p = rx.Unpack();
  ASSERT_TRUE(p.ok());
  // Overwrites the received bytes after unpacking, so a frame still pointing into them would read
  // zeros instead of "abc".
  rx.payload.assign(rx.payload.size(), 0);
  ASSERT_EQ(p->frames.size(), 1u);
  // The cast is unchecked; it holds because the payload is a single STREAM frame, and the size is
  // asserted first so that index 0 exists.
  const auto& f = static_cast<const wire::StreamFrame&>(*p->frames[0]);
  EXPECT_EQ(f.StreamID, 5u);
  EXPECT_EQ(std::string(f.Data.begin(), f.Data.end()), "abc");
}

}  // namespace
}  // namespace quic
