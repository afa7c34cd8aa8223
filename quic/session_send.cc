// Sending: the triggers that wake the loop, window updates, the send pass (packing_pass.cc),
// retransmissions, and the hand-over of every packed packet to its path's send queue.
#include "base/log.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/log_frame.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"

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

base::Error Session::SendPackedPacketFast(Path& path, PackedPacket packet) {
  ackhandler::Packet rec;
  rec.PacketNumber = packet.number;
  rec.Frames = packet.frames;
  rec.Length = packet.raw.Len();
  rec.EncryptionLevel = packet.encryptionLevel;
  rec.PacketFlags = ackhandler::PacketFlagsDefault;
  if (base::Error e = path.SentPacketHandler().SentPacket(std::move(rec))) return e;
  if (utils::Debug()) {
    LOG_DEBUG("-> Sending packet 0x%x (%d bytes) for connection %x on PathID %x, %s",
              packet.number, packet.raw.Len(), connectionID_, path.PathID(),
              protocol::EncryptionLevelString(packet.encryptionLevel));
    for (const auto& f : packet.frames) {
      if (f) wire::LogFrame(*f, true);
    }
  }
  path.SignalSentPacket();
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
  ackhandler::Packet rec;
  rec.PacketNumber = packed->number;
  rec.Frames = packed->frames;
  rec.Length = packed->raw.Len();
  rec.EncryptionLevel = packed->encryptionLevel;
  rec.PacketFlags = packed->flags;
  // An untracked packet is only counted; a refusal drops it.
  if (path.SentPacketHandler().SentDatagramPacket(std::move(rec))) return;
  path.SendQueue().Send(connectionID_, path.PathID(), std::move(packed->raw));
}

void Session::QueueRetransmission(Path& path, const ackhandler::Packet& p, bool& handshakeResent,
                                  base::Error& err) {
  if (p.EncryptionLevel == protocol::EncryptionUnencrypted ||
      p.EncryptionLevel == protocol::EncryptionSecure) {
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
  RequeueFrames(p, path.PathID());
}

void Session::RequeueFrames(const ackhandler::Packet& p, protocol::PathID from) {
  for (const auto& f : p.GetFramesForRetransmission()) {
    switch (f->Kind()) {
      case wire::FrameKind::kStream:
        streamFramer_->AddFrameForRetransmission(std::static_pointer_cast<wire::StreamFrame>(f));
        break;
      case wire::FrameKind::kPaths:
        break;  // stale RTTs: the next PATHS frame carries current ones
      case wire::FrameKind::kWindowUpdate: {
        // A window the flow controller has since moved past, or of a stream gone, is stale.
        auto& wu = static_cast<const wire::WindowUpdateFrame&>(*f);
        auto win = flowControlManager_->GetReceiveWindow(wu.StreamID);
        if (win.ok() && wu.ByteOffset >= *win) packer_->QueueControlFrame(f, from);
        break;
      }
      default:
        packer_->QueueControlFrame(f, from);
    }
  }
}

base::Error Session::SendPass() {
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
    std::shared_lock l(pathsLock_);
    for (auto& [id, p] : paths_) paths.push_back(p);
  }
  for (auto& p : paths) {
    p->SendAckFrame();
    ProbePath(*p);
    // The path task owns its timer; wake it so it re-arms with the new alarms.
    p->SignalSentPacket();
  }
}

}  // namespace quic
