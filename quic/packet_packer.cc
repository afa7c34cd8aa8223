// Builds the seven packet kinds. Every kind ends in WritePacket, which writes header and frames
// into a pool buffer and only then takes the packet number from the path, so a failure
// anywhere before consumes no number (frames already taken from the queues are not put back).
#include "quic/packet_packer.h"

#include "base/format.h"
#include "quic/internal/wire/path_info_frame.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;

PacketPacker::PacketPacker(protocol::ConnectionID connectionID, protocol::Perspective perspective,
                           protocol::VersionNumber version, handshake::CryptoSetup& cryptoSetup,
                           PackerSession& session, PackerFrameSource& streamFramer,
                           const base::Clock& clock)
    : connectionID_(connectionID),
      perspective_(perspective),
      version_(version),
      cryptoSetup_(cryptoSetup),
      session_(session),
      streamFramer_(streamFramer),
      clock_(clock) {}

// Until the handshake is complete, and on versions below 512, packets of every path carry path ID
// 0, which also leaves the multipath flag unset in both header builders.
protocol::PathID PacketPacker::HeaderPathID(PackerPath& path) const {
  return session_.HandshakeComplete() && version_ >= protocol::Version512 ? path.PathID() : 0;
}

base::Result<wire::PublicHeader> PacketPacker::GetPublicHeader(EncryptionLevel level,
                                                               PackerPath& path) {
  wire::PublicHeader h;
  // Only peeked: WritePacket pops the number later and compares it with this one, so nothing else
  // may pop from this path between the two.
  h.PacketNumber = path.PacketNumbers().Peek();
  h.PacketNumberLen = protocol::GetPacketNumberLength(h.PacketNumber);
  h.ConnectionID = connectionID_;
  if (perspective_ == protocol::PerspectiveServer && level == protocol::EncryptionSecure) {
    h.DiversificationNonce = cryptoSetup_.DiversificationNonce();
  }
  // A client repeats the version on packets below forward-secure level. Disabled is excluded by
  // name, since it is not forward-secure either and would otherwise pass the first test.
  if (perspective_ == protocol::PerspectiveClient && level != protocol::EncryptionForwardSecure &&
      level != protocol::EncryptionDisabled) {
    h.VersionFlag = true;
    h.VersionNumber = version_;
  }
  h.PathID = HeaderPathID(path);
  h.MultipathFlag = h.PathID != 0;
  return h;
}

// For packets outside the number sequence: the fixed number 0 fits in one byte, and the path's
// generator is neither peeked nor popped.
wire::PublicHeader PacketPacker::GetUntrackedHeader(PackerPath& path) const {
  wire::PublicHeader h;
  h.ConnectionID = connectionID_;
  h.PacketNumber = 0;
  h.PacketNumberLen = protocol::PacketNumberLen1;
  h.PathID = HeaderPathID(path);
  h.MultipathFlag = h.PathID != 0;
  return h;
}

// Crypto stream data goes first and in a packet of its own, because it may need a different sealer
// than the one GetSealer picks. An empty optional means there was nothing to send, which is not an
// error.
base::Result<std::optional<PackedPacket>> PacketPacker::PackPacket(PackerPath& path) {
  if (streamFramer_.HasCryptoStreamFrame(path.PathID())) return PackCryptoPacket(path);

  const handshake::SealerAtLevel sealer = cryptoSetup_.GetSealer();
  base::Result<wire::PublicHeader> header = GetPublicHeader(sealer.level, path);
  if (!header) return header.error();
  base::Result<ByteCount> headerLength = header->GetLength(perspective_);
  if (!headerLength) return headerLength.error();

  const protocol::PathID id = path.PathID();
  // The frame's length depends on this packet's number length, so both fields must be set before
  // ComposeNextPacket adds up sizes.
  if (stopWaiting_[id]) {
    stopWaiting_[id]->PacketNumber = header->PacketNumber;
    stopWaiting_[id]->PacketNumberLen = header->PacketNumberLen;
  }

  const ByteCount room = protocol::PacketSizeLimit - *headerLength - sealer.sealer->Overhead();
  // Relies on the encryption levels being ordered: a client may send stream data from the secure
  // level on, a server only once forward-secure.
  const bool canSendStreamFrames =
      sealer.level >= (perspective_ == protocol::PerspectiveClient ? protocol::EncryptionSecure
                                                                   : protocol::EncryptionForwardSecure);
  ackhandler::FrameList frames;
  BASE_RETURN_IF_ERROR(ComposeNextPacket(id, path.LargestAcked(), header->PacketNumber, room,
                                         canSendStreamFrames, frames));
  // Nothing has been popped from the path yet, so returning here leaves its next number unchanged.
  if (frames.empty()) return std::optional<PackedPacket>();

  // Cleared only after composing succeeded, so an error there keeps both queued. The frame list
  // holds its own references, and the frames live on in it.
  stopWaiting_[id].reset();
  ackFrame_[id].reset();
  base::Result<PackedPacket> p =
      WritePacket(*header, std::move(frames), sealer, path, PacketKind::kTracked, 0);
  if (!p) return p.error();
  return std::optional<PackedPacket>(std::move(p).value());
}

base::Result<std::optional<PackedPacket>> PacketPacker::PackCryptoPacket(PackerPath& path) {
  const handshake::SealerAtLevel sealer = cryptoSetup_.GetSealerForCryptoStream();
  base::Result<wire::PublicHeader> header = GetPublicHeader(sealer.level, path);
  if (!header) return header.error();
  base::Result<ByteCount> headerLength = header->GetLength(perspective_);
  if (!headerLength) return headerLength.error();
  // Crypto packets have their own size limit. The popped frame may use what is left after the
  // header and the sealer's overhead.
  const ByteCount room = kCryptoStreamPacketLimit - *headerLength - sealer.sealer->Overhead();
  PackerFrameSource::StreamFramePtr f =
      streamFramer_.PopCryptoStreamFrame(path.PathID(), header->PacketNumber, room);
  if (!f) return std::optional<PackedPacket>();
  base::Result<PackedPacket> p =
      WritePacket(*header, {std::move(f)}, sealer, path, PacketKind::kTracked, 0);
  if (!p) return p.error();
  return std::optional<PackedPacket>(std::move(p).value());
}

// Fills the packet by priority: stop-waiting, ack, control frames, then stream data. For example,
// with room 1300, a stop-waiting frame of 5 bytes and an ack of 40, control and stream frames
// share the remaining 1255. The per-path slots are only read here; the caller clears them.
base::Error PacketPacker::ComposeNextPacket(protocol::PathID path, PacketNumber largestAcked,
                                            PacketNumber packetNumber, ByteCount room,
                                            bool canSendStreamFrames, ackhandler::FrameList& out) {
  ByteCount used = 0;
  if (const auto& sw = stopWaiting_[path]) {
    if (sw->PacketNumberLen == 0) {
      base::Result<ByteCount> l = sw->MinLength(version_);
      if (!l) return l.error();
    }
    // One byte more than the packet number length: a length of 4 counts as 5.
    used += sw->PacketNumberLen + 1;
    out.push_back(sw);
  }
  if (const auto& ack = ackFrame_[path]) {
    base::Result<ByteCount> l = ack->MinLength(version_);
    if (!l) return l.error();
    used += *l;
    out.push_back(ack);
  }
  {
    // The inner block ends this lock before the stream framer is called and before the same mutex
    // is taken again below; holding it through would deadlock.
    std::lock_guard<std::mutex> lock(controlFramesMutex_);
    // Frames are taken from the back, so the latest queued goes first. The first one that does not
    // fit ends the loop and stays queued, even if an earlier, smaller one would fit.
    while (!controlFrames_.empty()) {
      base::Result<ByteCount> l = controlFrames_.back()->MinLength(version_);
      if (!l) return l.error();
      if (used + *l > room) break;
      used += *l;
      out.push_back(std::move(controlFrames_.back()));
      controlFrames_.pop_back();
    }
  }
  // Control frames are checked before they are added, so only the stop-waiting and ack frames can
  // exceed the room. Past this point room - used cannot go below zero.
  if (used > room) {
    return base::Errorf("Packet Packer BUG: packet payload (%d) too large (%d)", used, room);
  }
  // Blocked frames also stay in the framer until stream data may be sent.
  if (!canSendStreamFrames) return {};
  if (room - used > kMinStreamFrameRoom) {
    for (auto& f : streamFramer_.PopStreamFrames(path, largestAcked, packetNumber, room - used)) {
      out.push_back(std::move(f));
    }
  }
  // Popping stream frames comes first, and the blocked frames collected after it join the control
  // queue for a later packet, as this one's control frames are already chosen.
  std::lock_guard<std::mutex> lock(controlFramesMutex_);
  while (std::optional<wire::BlockedFrame> b = streamFramer_.PopBlockedFrame()) {
    controlFrames_.push_back(std::make_shared<wire::BlockedFrame>(std::move(*b)));
  }
  return {};
}

// The caller must have queued an ack for this path. Sizes are not summed here; WritePacket rejects
// a packet that grows too large. Both slots are emptied before writing, so a failed write does not
// put the frames back.
base::Result<PackedPacket> PacketPacker::PackAckPacket(PackerPath& path) {
  const protocol::PathID id = path.PathID();
  if (!ackFrame_[id]) return base::Error::New("packet packer BUG: no ack frame queued");
  const handshake::SealerAtLevel sealer = cryptoSetup_.GetSealer();
  base::Result<wire::PublicHeader> header = GetPublicHeader(sealer.level, path);
  if (!header) return header.error();
  ackhandler::FrameList frames{ackFrame_[id]};
  if (const auto& sw = stopWaiting_[id]) {
    sw->PacketNumber = header->PacketNumber;
    sw->PacketNumberLen = header->PacketNumberLen;
    frames.push_back(sw);
  }
  ackFrame_[id].reset();
  stopWaiting_[id].reset();
  return WritePacket(*header, std::move(frames), sealer, path, PacketKind::kTracked, 0);
}

// Sends a recorded packet's frames again at their original encryption level, under a new packet
// number. The caller must queue a stop-waiting frame for the path first.
base::Result<PackedPacket> PacketPacker::PackHandshakeRetransmission(
    const ackhandler::Packet& record, PackerPath& path) {
  if (record.EncryptionLevel == protocol::EncryptionForwardSecure) {
    return base::Error::New(
        "PacketPacker BUG: forward-secure encrypted handshake packets don't need special "
        "treatment");
  }
  base::Result<std::shared_ptr<const crypto::Sealer>> s =
      cryptoSetup_.GetSealerWithEncryptionLevel(record.EncryptionLevel);
  if (!s) return s.error();
  const protocol::PathID id = path.PathID();
  if (!stopWaiting_[id]) {
    return base::Error::New(
        "PacketPacker BUG: Handshake retransmissions must contain a StopWaitingFrame");
  }
  base::Result<wire::PublicHeader> header = GetPublicHeader(record.EncryptionLevel, path);
  if (!header) return header.error();
  // Moving the pointer empties the path's slot. It happens after the last check that can fail
  // before writing, so an earlier error leaves the frame queued.
  std::shared_ptr<wire::StopWaitingFrame> sw = std::move(stopWaiting_[id]);
  sw->PacketNumber = header->PacketNumber;
  sw->PacketNumberLen = header->PacketNumberLen;
  ackhandler::FrameList frames{sw};
  // Copies the pointers, so the record keeps its frames and shares them with the new packet.
  frames.insert(frames.end(), record.Frames.begin(), record.Frames.end());
  return WritePacket(*header, std::move(frames), {record.EncryptionLevel, *s}, path,
                     PacketKind::kTracked, 0);
}

// The frame travels alone: queued acks, stop-waiting and control frames wait for another packet.
base::Result<PackedPacket> PacketPacker::PackOneFrame(ackhandler::FramePtr frame,
                                                      PackerPath& path) {
  const handshake::SealerAtLevel sealer = cryptoSetup_.GetSealer();
  base::Result<wire::PublicHeader> header = GetPublicHeader(sealer.level, path);
  if (!header) return header.error();
  return WritePacket(*header, {std::move(frame)}, sealer, path, PacketKind::kTracked, 0);
}

base::Result<PackedPacket> PacketPacker::PackPathInfo(PackerPath& path) {
  return PackOneFrame(std::make_shared<wire::PathInfoFrame>(path.PathID(), path.Priority(),
                                                            path.LocalAddr(), path.NIC()),
                      path);
}

base::Result<PackedPacket> PacketPacker::PackConnectionClose(
    std::shared_ptr<wire::ConnectionCloseFrame> frame, PackerPath& path) {
  return PackOneFrame(std::move(frame), path);
}

base::Result<PackedPacket> PacketPacker::PackDatagramFlow(
    std::shared_ptr<wire::DatagramFlowFrame> frame, PackerPath& path) {
  uint8_t flags = 0;
  // Without an ack request the flags stay 0 and the datagram goes out untracked. With one, the
  // session setting chooses between the default flags and tracking alone.
  if (frame->AckPresent) {
    flags = session_.EnableDatagramRetransmit() ? ackhandler::PacketFlagsDefault
                                                : ackhandler::PacketFlagTrack;
  }
  const handshake::SealerAtLevel sealer = cryptoSetup_.GetSealer();
  wire::PublicHeader header;
  // WritePacket tests the same bit before popping, so a header with a peeked number is always
  // matched by a pop, and one with number 0 never is.
  if (flags & ackhandler::PacketFlagTrack) {
    base::Result<wire::PublicHeader> h = GetPublicHeader(sealer.level, path);
    if (!h) return h.error();
    header = std::move(h).value();
  } else {
    header = GetUntrackedHeader(path);
  }
  return WritePacket(header, {std::move(frame)}, sealer, path, PacketKind::kDatagram, flags);
}

base::Result<PackedPacket> PacketPacker::PackPing(std::shared_ptr<wire::PingFrame> frame,
                                                  PackerPath& path) {
  // Datagram kind with flags 0 keeps WritePacket from popping a number, which fits the header's
  // fixed 0.
  return WritePacket(GetUntrackedHeader(path), {std::move(frame)}, cryptoSetup_.GetSealer(),
                     path, PacketKind::kDatagram, 0);
}

base::Error PacketPacker::WriteFrame(wire::Frame& f, base::Bytes& b) {
  if (f.Kind() == wire::FrameKind::kAck) {
    auto& ack = static_cast<wire::AckFrame&>(f);
    // An ack without a clock of its own is written with the packer's current time, so its delay is
    // measured up to this moment rather than to when it was queued.
    if (ack.clock == nullptr) return ack.WriteAt(b, version_, clock_.Now());
  }
  return f.Write(b, version_);
}

// The shared last step of all packet kinds. The result is laid out but not yet encrypted: it
// carries the sealer and the payload offset for sealing later. On any early return the handle
// gives its buffer back to the pool.
base::Result<PackedPacket> PacketPacker::WritePacket(const wire::PublicHeader& header,
                                                     ackhandler::FrameList frames,
                                                     const handshake::SealerAtLevel& sealer,
                                                     PackerPath& path, PacketKind kind,
                                                     uint8_t flags) {
  PacketBuffer raw = PacketBuffer::Take();
  base::Bytes& b = raw.Data();
  BASE_RETURN_IF_ERROR(header.Write(b, version_, perspective_));
  // Everything before this offset is header, everything after it is frames.
  const size_t payloadStart = b.size();
  for (const auto& f : frames) BASE_RETURN_IF_ERROR(WriteFrame(*f, b));

  const size_t overhead = sealer.sealer->Overhead();
  // The sealer's overhead counts towards the limit: with 12 bytes of it, header and frames may
  // fill up to the limit less 12. Exactly reaching the limit is allowed.
  if (b.size() + overhead > protocol::PacketSizeLimit) {
    if (kind == PacketKind::kDatagram) return base::Error::New("PacketPacker BUG: datagram packet too large");
    return base::Errorf(
        "PacketPacker BUG: PathID %d packet(overHead:%d, bufferLen:%d, start:%d) too large",
        path.PathID(), overhead, b.size(), payloadStart);
  }
  // The tag's room is zeroed, so nothing of the buffer's earlier packet is left in it.
  b.resize(b.size() + overhead);

  // Popping comes after every write and size check, so those failures leave the number for the
  // next packet. A peeked 7 must pop as 7, because 7 is already written into the header.
  if (kind == PacketKind::kTracked || (flags & ackhandler::PacketFlagTrack)) {
    const PacketNumber n = path.PacketNumbers().Pop();
    if (n != header.PacketNumber) {
      return base::Error::New(kind == PacketKind::kTracked
                             ? "packetPacker BUG: Peeked and Popped packet numbers do not match"
                             : "packetPacker BUG: Peeked and Popped datagram packet numbers do "
                               "not match");
    }
  }
  PackedPacket p;
  p.number = header.PacketNumber;
  // The buffer moves into the outgoing packet here, so b must not be used after this line.
  p.raw = OutgoingPacket::Unsealed(std::move(raw), payloadStart, header.PacketNumber,
                                   sealer.sealer);
  p.frames = std::move(frames);
  p.encryptionLevel = sealer.level;
  p.flags = flags;
  return p;
}

// Stop-waiting and ack frames have one slot per path, and a newer one replaces the one waiting.
// Other kinds share a single queue in which the path is not recorded, so a packet on any path may
// carry them.
void PacketPacker::QueueControlFrame(ackhandler::FramePtr frame, protocol::PathID path) {
  switch (frame->Kind()) {
    case wire::FrameKind::kStopWaiting:
      stopWaiting_[path] = std::static_pointer_cast<wire::StopWaitingFrame>(std::move(frame));
      return;
    case wire::FrameKind::kAck:
      ackFrame_[path] = std::static_pointer_cast<wire::AckFrame>(std::move(frame));
      return;
    // Pings are not queued; PackPing sends them directly.
    case wire::FrameKind::kPing:
      return;
    default: {
      std::lock_guard<std::mutex> lock(controlFramesMutex_);
      controlFrames_.push_back(std::move(frame));
    }
  }
}

// Drops only this path's two slots. Control frames stay, since their queue is shared by all paths.
void PacketPacker::ResetPacker(protocol::PathID path, bool) {
  stopWaiting_[path].reset();
  ackFrame_[path].reset();
}

// Stop-waiting and ack frames are not counted. The lock covers only the read, so another thread
// may change the count right after it returns.
size_t PacketPacker::ControlFrameCount() const {
  std::lock_guard<std::mutex> lock(controlFramesMutex_);
  return controlFrames_.size();
}

}  // namespace quic
