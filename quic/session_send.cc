// Sending: the triggers that wake the loop, window updates, the send pass over path 0,
// retransmissions, and the hand-over of every packed packet to its path's send queue.
#include "base/log.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/log_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

void Session::OnHasStreamData(protocol::StreamID id) {
  streamFramer_->AddActiveStream(id);
  ScheduleSending();
}

void Session::OnReset(protocol::StreamID id, protocol::ByteCount finalOffset) {
  auto f = std::make_shared<wire::RstStreamFrame>();
  f->StreamID = id;
  f->ByteOffset = finalOffset;
  packer_->QueueControlFrame(f, 0);
  ScheduleSending();
}

std::vector<flowcontrol::WindowUpdate> Session::GetWindowUpdates(bool force) {
  force = force || peerBlocked_;
  peerBlocked_ = false;
  return flowControlManager_->GetWindowUpdates(force);
}

ackhandler::Packet Session::SentRecord(PackedPacket& packet, uint8_t flags) {
  ackhandler::Packet rec;
  rec.PacketNumber = packet.number;
  // The frames move into the sent history, unless the sent-packet log still prints them.
  if (utils::Debug()) {
    rec.Frames = packet.frames;
  } else {
    rec.Frames = std::move(packet.frames);
  }
  rec.Length = packet.raw.Len();
  rec.EncryptionLevel = packet.encryptionLevel;
  rec.PacketFlags = flags;
  return rec;
}

void Session::LogSentPacket(const Path& path, const PackedPacket& packet) const {
  if (utils::Debug()) {
    LOG_DEBUG("-> Sending packet 0x%x (%d bytes) for connection %x on PathID %x, %s",
              packet.number, packet.raw.Len(), connectionID_, path.PathID(),
              protocol::EncryptionLevelString(packet.encryptionLevel));
    for (const auto& f : packet.frames) {
      if (f) wire::LogFrame(*f, true);
    }
  }
}

base::Error Session::SendPackedPacketFast(Path& path, PackedPacket packet) {
  if (base::Error e = path.SentPacketHandler().SentPacket(
          SentRecord(packet, ackhandler::PacketFlagsDefault), PacketTime())) {
    return e;
  }
  LogSentPacket(path, packet);
  path.NoteSentPacket();
  path.SendQueue().Send(connectionID_, path.PathID(), std::move(packet.raw));
  return {};
}

void Session::SendPing(Path& path, uint16_t code, uint16_t seq) {
  auto f = std::make_shared<wire::PingFrame>();
  f->Code = code;
  f->SeqID = seq;
  auto packed = packer_->PackPing(f, path);
  if (!packed.ok()) {
    LOG_WARN("CID %x PathID %d pack ping err: %v", connectionID_, path.PathID(), packed.error());
    return;
  }
  (void)SendPackedDatagramPacketFast(path, std::move(*packed));
}

// The peer counts the handshake complete at the first packet it opens with the final keys. A
// client whose stream data all left under the initial keys (written as the dial returned) has
// nothing more to send, and its ACKs answer only what needs them: the peer would then wait for
// the next keep-alive ping, and a peer that serves streams once the handshake completed would
// hold them that long.
void Session::AnnounceFinalKeys() {
  if (auto p0 = Path0()) SendProbe(*p0);
}

void Session::QueueRetransmission(Path& path, const ackhandler::Packet& p, bool& handshakeResent,
                                  base::Error& err) {
  if (p.EncryptionLevel == protocol::EncryptionUnencrypted ||
      p.EncryptionLevel == protocol::EncryptionSecure) {
    if (!CarriesHandshakeMessage(p)) {
      // Stream data written before the final keys, in a full packet: resent as it was, with the
      // STOP_WAITING a resend needs, it would no longer fit and the session would close. Its
      // frames are packed again at the current level instead.
      QueueFramesAfterHandshake(path, p);
      return;
    }
    if (auto sw = path.GetStopWaitingFrame(true)) packer_->QueueControlFrame(sw, path.PathID());
    auto packed = packer_->PackHandshakeRetransmission(p, path);
    if (!packed.ok()) {
      err = packed.error();
      return;
    }
    err = SendPackedPacketFast(path, std::move(*packed));
    handshakeResent = true;
    return;
  }
  for (const auto& f : p.GetFramesForRetransmission()) QueueFrameForRetransmission(path, f);
}

bool Session::CarriesHandshakeMessage(const ackhandler::Packet& p) {
  for (const auto& f : p.Frames) {
    if (f && f->Kind() == wire::FrameKind::kStream &&
        static_cast<const wire::StreamFrame&>(*f).StreamID == 1) {
      return true;
    }
  }
  return false;
}

void Session::QueueFramesAfterHandshake(Path& path, const ackhandler::Packet& p) {
  for (const auto& f : p.GetFramesForRetransmission()) {
    if (f->Kind() == wire::FrameKind::kStream &&
        static_cast<const wire::StreamFrame&>(*f).StreamID == 1) {
      continue;  // the crypto stream's: the handshake is over
    }
    QueueFrameForRetransmission(path, f);
  }
}

void Session::QueueFrameForRetransmission(Path& path, const ackhandler::FramePtr& f) {
  if (f->Kind() == wire::FrameKind::kStream) {
    streamFramer_->AddFrameForRetransmission(std::static_pointer_cast<wire::StreamFrame>(f));
  } else if (f->Kind() == wire::FrameKind::kDatagramFlow) {
    RequeueDatagramFrame(f);
  } else {
    packer_->QueueControlFrame(f, path.PathID());
  }
}

base::Error Session::SendOnPath(Path& path, bool& sent) {
  sent = false;
  if (!path.SendingAllowed()) return {};
  while (auto r = path.SentPacketHandler().DequeuePacketForRetransmission()) {
    bool handshakeResent = false;
    base::Error err;
    QueueRetransmission(path, *r, handshakeResent, err);
    if (err) return err;
    if (handshakeResent) {
      sent = true;
      return {};
    }
  }
  if (auto sw = path.GetStopWaitingFrame(false)) packer_->QueueControlFrame(sw, path.PathID());
  if (auto ack = path.GetAckFrame()) packer_->QueueControlFrame(ack, path.PathID());
  auto packed = packer_->PackPacket(path);
  if (!packed.ok()) return packed.error();
  if (!*packed) return {};
  sent = true;
  return SendPackedPacketFast(path, std::move(**packed));
}

base::Error Session::SendPass() {
  pacingDeadline_ = base::Time();
  for (const auto& u : GetWindowUpdates(false)) {
    auto f = std::make_shared<wire::WindowUpdateFrame>();
    f->StreamID = u.StreamID;
    f->ByteOffset = u.Offset;
    packer_->QueueControlFrame(f, 0);
  }
  if (base::Error e = SendDatagramFlow()) return e;
  base::Error e = PackingPass();
  auto p0 = Path0();
  sendBlocked_ = p0 && p0->SendQueue().WouldBlock();
  return e;
}

void Session::AckStep() {
  // Packing takes the streams map's lock, and a stream made under that lock reads the paths:
  // walk a copy so the two locks are never held in the other order.
  std::vector<std::shared_ptr<Path>> paths;
  {
    auto l = pathSet_.Read();
    for (auto& [id, p] : l->paths) paths.push_back(p);
  }
  // The step hands each path task its alarms and wakes it only when they moved.
  for (auto& p : paths) p->SendAckFrame();  // probes the paths that are not usable
}

}  // namespace quic
