// pack / unpack: whole packets through the real packet packer and unpacker, with keys given on
// the command line, so their output can be checked against an independent AEAD and parser.
//
// pack reads frames as JSON (one array, or one object per line) and builds the packet the
// packer would: STOP_WAITING and ACK as the path's pending ones, other control frames queued
// so that they keep the input's order, STREAM frames from the framer's side. A lone PING or
// DATAGRAM_FLOW frame makes a packet of its own kind. It prints the packet as hex.
// unpack reads a packet as hex and prints its frames, one JSON object per line.
#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/logger.h"
#include "quic/fixed_key_crypto_setup.h"
#include "quic/fixed_packer_path.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/public_header.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "tools/wirecheck/command.h"
#include "tools/wirecheck/frame_json.h"

namespace wirecheck {
namespace {

using namespace quic;  // NOLINT

const char* kPackUsage =
    "--version V --level 1|2|3|4 [--pn N] [--cid N] [--key HEX --iv HEX] "
    "[--perspective client|server] "
    "< frames.json";
const char* kUnpackUsage =
    "--version V --level 1|2|3|4 [--key HEX --iv HEX] [--perspective client|server] "
    "< packet.hex  (the perspective is the sender's)";

// Version and level start at 0 just as placeholders, since ReadOptions insists on both flags. The
// packet number and connection ID fall back to 1.
struct Options {
  protocol::VersionNumber version = 0;
  protocol::EncryptionLevel level = 0;
  protocol::Perspective sender = protocol::PerspectiveClient;
  protocol::PacketNumber pn = 1;
  protocol::ConnectionID cid = 1;
  base::Bytes key, iv;
};

// An empty Error means success, which is why callers can test it in the if that declares it. On
// failure o may be partly filled and must not be used.
base::Error ReadOptions(const std::vector<std::string>& args, Options& o) {
  int64_t n = 0;
  if (!ParseInt(Flag(args, "--version"), n)) return base::Error::New("--version V is required");
  o.version = n;
  if (!ParseInt(Flag(args, "--level"), n) || n < 1 || n > 4) {
    return base::Error::New("--level must be 1, 2, 3 or 4");
  }
  o.level = n;
  if (HasFlag(args, "--pn")) {
    // Refusing values below 1 before the cast keeps a negative number from turning into a huge
    // packet number.
    if (!ParseInt(Flag(args, "--pn"), n) || n < 1) return base::Error::New("--pn: invalid number");
    o.pn = static_cast<protocol::PacketNumber>(n);
  }
  if (HasFlag(args, "--cid")) {
    // Zero is refused, but a negative number is accepted and wraps, which reaches the upper half
    // of the ID range: -1 gives 2^64 - 1.
    if (!ParseInt(Flag(args, "--cid"), n) || n == 0) return base::Error::New("--cid: invalid ID");
    o.cid = static_cast<protocol::ConnectionID>(n);
  }
  const std::string persp = Flag(args, "--perspective", "client");
  if (persp != "client" && persp != "server") {
    return base::Error::New("--perspective must be client or server");
  }
  o.sender = persp == "server" ? protocol::PerspectiveServer : protocol::PerspectiveClient;
  if (!base::HexDecode(Flag(args, "--key"), o.key)) return base::Error::New("--key: invalid hex");
  if (!base::HexDecode(Flag(args, "--iv"), o.iv)) return base::Error::New("--iv: invalid hex");
  return {};
}

// The protection of `level` as `owner` holds it. AES-GCM uses the one key and IV both ways.
base::Result<std::shared_ptr<const crypto::AEAD>> AEADFor(const Options& o,
                                                          protocol::Perspective owner) {
  // The key and IV matter just in the default case. The other two are built for owner, so Pack
  // passes the sender and Unpack the receiver.
  switch (o.level) {
    case protocol::EncryptionUnencrypted:
      return crypto::NewNullAEADFNV128a(owner);
    case protocol::EncryptionDisabled:
      // The disabled-encryption warning is for sessions, not for this report.
      base::ProcessLogger().SetLevel(base::LogLevel::kError);
      return crypto::NewDisableAEAD(owner);
    default:
      return crypto::NewAEADAESGCM12(o.key, o.key, o.iv, o.iv);
  }
}

// Reads to the end of input, so both commands wait until stdin is closed.
std::string ReadAll() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

// Fixed answers to the packer's questions about its session: the handshake is not complete and
// datagrams are not retransmitted.
class NoSession : public PackerSession {
 public:
  bool HandshakeComplete() const override { return false; }
  bool EnableDatagramRetransmit() const override { return false; }
};

// Hands over the input's STREAM frames in their order the first time it is asked.
class GivenStreamFrames : public PackerFrameSource {
 public:
  // Path, packet numbers and byte limit are ignored, and the whole list goes out at once. Clearing
  // it makes later calls return nothing and lets Pack see whether the packer asked: frames still
  // in the list were not taken.
  StreamFrameList PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                  protocol::ByteCount) override {
    StreamFrameList out(frames.begin(), frames.end());
    frames.clear();
    return out;
  }
  // No crypto stream is offered, so a STREAM frame from the input can reach the packet just
  // through PopStreamFrames.
  bool HasCryptoStreamFrame(protocol::PathID) override { return false; }
  StreamFramePtr PopCryptoStreamFrame(protocol::PathID, protocol::PacketNumber,
                                      protocol::ByteCount) override {
    return nullptr;
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override { return std::nullopt; }

  std::vector<StreamFramePtr> frames;
};

// Collects the JSON objects first and builds the frames afterwards, so a syntax error anywhere in
// the input is reported before any frame is made.
base::Result<std::vector<FramePtr>> ReadFrames(const Options& o) {
  const std::string in = ReadAll();
  std::vector<json> objects;
  try {
    // The first character that is not blank picks the form: a [ means one array over the whole
    // input, anything else one object per line.
    const size_t first = in.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && in[first] == '[') {
      for (const auto& j : json::parse(in)) objects.push_back(j);
    } else {
      size_t start = 0;
      while (start < in.size()) {
        size_t end = in.find('\n', start);
        // The last line may lack a newline. For two lines "{}" and "{}" with no final newline, 5
        // characters in all, the second search finds nothing, end becomes 5, start becomes 6 and
        // the loop ends.
        if (end == std::string::npos) end = in.size();
        const std::string line = in.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) objects.push_back(json::parse(line));
        start = end + 1;
      }
    }
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  std::vector<FramePtr> frames;
  for (const auto& j : objects) {
    if (!j.is_object()) return base::Error::New("each frame must be a JSON object");
    // The packet number and its length are passed along because a STOP_WAITING frame is encoded
    // relative to them.
    base::Result<FramePtr> f =
        FrameFromJson(j, static_cast<int64_t>(o.pn), protocol::GetPacketNumberLength(o.pn));
    if (!f) return f.error();
    frames.push_back(*f);
  }
  // Pack calls front() on the list without a check and relies on this.
  if (frames.empty()) return base::Error::New("no frames");
  return frames;
}

int Pack(const std::vector<std::string>& args) {
  Options o;
  if (base::Error e = ReadOptions(args, o)) return Fail("pack: " + e.Text());
  base::Result<std::shared_ptr<const crypto::AEAD>> aead = AEADFor(o, o.sender);
  if (!aead) return Fail("pack: " + aead.error().Text());
  base::Result<std::vector<FramePtr>> frames = ReadFrames(o);
  if (!frames) return Fail("pack: " + frames.error().Text());

  // The packer is built from these objects, so they are declared ahead of it and are destroyed
  // after it.
  FixedKeyCryptoSetup crypto(o.level, *aead);
  NoSession session;
  GivenStreamFrames source;
  base::ManualClock clock;
  FixedPackerPath path(0, o.pn);
  PacketPacker packer(o.cid, o.sender, o.version, crypto, session, source, clock);

  // A result without a packet, as a starting value. Each branch below replaces it or returns.
  base::Result<std::optional<PackedPacket>> packed = std::optional<PackedPacket>();
  const FramePtr& only = frames->front();
  // The kind is checked before the static pointer cast, which does no check of its own.
  if (frames->size() == 1 && only->Kind() == wire::FrameKind::kPing) {
    auto p = packer.PackPing(std::static_pointer_cast<wire::PingFrame>(only), path);
    if (!p) return Fail("pack: " + p.error().Text());
    packed = std::optional<PackedPacket>(std::move(p).value());
  } else if (frames->size() == 1 && only->Kind() == wire::FrameKind::kDatagramFlow) {
    auto p = packer.PackDatagramFlow(std::static_pointer_cast<wire::DatagramFlowFrame>(only), path);
    if (!p) return Fail("pack: " + p.error().Text());
    packed = std::optional<PackedPacket>(std::move(p).value());
  } else {
    // The packer takes control frames newest first: queue them last to first.
    for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
      switch ((*it)->Kind()) {
        case wire::FrameKind::kPing:
          return Fail("pack: a PING travels only in a packet of its own");
        case wire::FrameKind::kDatagramFlow:
          return Fail("pack: a DATAGRAM_FLOW frame travels only in a packet of its own");
        case wire::FrameKind::kStream:
          // Inserting at the front undoes the backward walk: S2 is met first, then S1 goes before
          // it, so the list ends up as S1, S2.
          source.frames.insert(source.frames.begin(),
                               std::static_pointer_cast<wire::StreamFrame>(*it));
          break;
        default:
          packer.QueueControlFrame(*it, 0);
      }
    }
    packed = packer.PackPacket(path);
    if (!packed) return Fail("pack: " + packed.error().Text());
    // The source empties its list when first asked, so anything left means the packer did not ask
    // for stream frames. Printing the packet would silently lose them.
    if (!source.frames.empty()) {
      return Fail("pack: STREAM frames go only into packets at level 2 or above, "
                  "with more than 128 bytes of room");
    }
    // Control frames still queued did not go into this packet. It is refused whole rather than
    // printed without them.
    if (packer.ControlFrameCount() != 0) return Fail("pack: the frames do not fit one packet");
  }
  if (!*packed) return Fail("pack: nothing to send");
  // The span is a view of bytes owned elsewhere, so packed has to stay alive until the hex has
  // been printed.
  base::Result<base::ByteSpan> bytes = (*packed)->raw.WireBytes();
  if (!bytes) return Fail("pack: " + bytes.error().Text());
  std::printf("%s\n", base::HexEncode(*bytes).c_str());
  return 0;
}

int Unpack(const std::vector<std::string>& args) {
  Options o;
  if (base::Error e = ReadOptions(args, o)) return Fail("unpack: " + e.Text());
  // The receiver's side is used for the AEAD, while the header parser below is given the sender's.
  const protocol::Perspective receiver = o.sender == protocol::PerspectiveClient
                                             ? protocol::PerspectiveServer
                                             : protocol::PerspectiveClient;
  base::Result<std::shared_ptr<const crypto::AEAD>> aead = AEADFor(o, receiver);
  if (!aead) return Fail("unpack: " + aead.error().Text());
  std::string hex;
  for (char c : ReadAll()) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  }
  base::Bytes packet;
  if (!base::HexDecode(hex, packet)) return Fail("unpack: input is not hex");

  base::ByteReader r(packet);
  base::Result<wire::PublicHeader> hdr = wire::ParsePublicHeader(r, o.sender, o.version);
  if (!hdr) return Fail("unpack: header: " + hdr.error().Text());
  const base::ByteSpan all(packet);
  FixedKeyCryptoSetup crypto(o.level, *aead);
  PacketUnpacker unpacker(o.version, crypto);
  // The reader's position after header parsing splits the packet: with a 10-byte header in 50
  // bytes, the first 10 go in as the header and the other 40 as the protected payload. The header
  // bytes must be the ones received, since they are authenticated along with the payload.
  base::Result<UnpackedPacket> p =
      unpacker.Unpack(all.first(r.Pos()), *hdr, all.subspan(r.Pos()));
  if (!p) {
    const base::Error& e = p.error();
    // Just these two kinds are reported with a numeric code; for others the text alone is printed.
    if (e.Kind() == base::ErrorKind::kQuic || e.Kind() == base::ErrorKind::kCode) {
      return Fail(base::Sprintf("unpack: QuicError %d: %s", e.Code(), e.Text()));
    }
    return Fail("unpack: " + e.Text());
  }
  // Reached when the whole packet has been opened and parsed, so a failure inside it prints no
  // frames at all, unlike frames-parse.
  for (const auto& f : p->frames) std::printf("%s\n", Dump(FrameToJson(*f)).c_str());
  return 0;
}

Registration pack_cmd("pack", kPackUsage, Pack);
Registration unpack_cmd("unpack", kUnpackUsage, Unpack);

}  // namespace
}  // namespace wirecheck
