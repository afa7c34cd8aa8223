// The packet packer: turns queued frames into packets for one path at a time.
//
// It chooses the header (the path's next packet number and its length, the version flag, the
// path ID), picks the frames that fit the 1350-byte limit in a fixed order (STOP_WAITING,
// ACK, control frames newest first, STREAM frames) and writes them into a pooled packet
// buffer with room for the sealer's overhead. The seal itself is left to whoever puts the
// packet on the wire (see OutgoingPacket), with the sealer of the packet's level chosen here.
// The packet number is taken from the path only once the packet is written. Recording and
// sending the packet are the session's job.
//
// Threads: everything runs on the session's event loop, except QueueControlFrame for frames
// other than ACK and STOP_WAITING, which application tasks may call (stream resets): the
// shared control-frame list has its own lock.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quic/ackhandler/packet.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/public_header.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/outgoing_packet.h"
#include "quic/packer_frame_source.h"
#include "quic/packer_path.h"
#include "quic/packet_buffer.h"

namespace quic {

// A crypto-stream frame's packet is kept below this (header and sealer overhead included).
inline constexpr protocol::ByteCount kCryptoStreamPacketLimit = 1300;

// A packet as the packer returns it.
struct PackedPacket {
  protocol::PacketNumber number = 0;
  // Header and payload in a pool buffer that goes back when dropped; its length is the size on
  // the wire, and it is sealed on its way there.
  OutgoingPacket raw;
  // The frames written, in order.
  ackhandler::FrameList frames;
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionUnspecified;
  // The PacketFlags of a datagram packet; 0 for every other kind.
  uint8_t flags = 0;
};

class PacketPacker {
 public:
  // Everything referenced must outlive the packer. The clock times ACK frames that come
  // without a clock of their own.
  PacketPacker(protocol::ConnectionID connectionID, protocol::Perspective perspective,
               protocol::VersionNumber version, handshake::CryptoSetup& cryptoSetup,
               PackerSession& session, PackerFrameSource& streamFramer, const base::Clock& clock);

  // The next regular packet (a crypto-stream packet when the crypto stream has data for the
  // path); none when there is nothing to send.
  base::Result<std::optional<PackedPacket>> PackPacket(PackerPath& path);
  // The path's pending ACK, then its pending STOP_WAITING.
  base::Result<PackedPacket> PackAckPacket(PackerPath& path);
  // Resends a lost handshake packet's frames at its own level behind a fresh STOP_WAITING.
  base::Result<PackedPacket> PackHandshakeRetransmission(const ackhandler::Packet& record,
                                                         PackerPath& path);
  base::Result<PackedPacket> PackPathInfo(PackerPath& path);
  base::Result<PackedPacket> PackConnectionClose(std::shared_ptr<wire::ConnectionCloseFrame> frame,
                                                 PackerPath& path);
  base::Result<PackedPacket> PackDatagramFlow(std::shared_ptr<wire::DatagramFlowFrame> frame,
                                              PackerPath& path);
  base::Result<PackedPacket> PackPing(std::shared_ptr<wire::PingFrame> frame, PackerPath& path);

  // STOP_WAITING and ACK become the path's pending ones (replacing any); PING is dropped;
  // anything else joins the shared control-frame list for any path's next regular packet.
  void QueueControlFrame(ackhandler::FramePtr frame, protocol::PathID path);
  // Forgets the path's pending STOP_WAITING and ACK (the path is being freed).
  void ResetPacker(protocol::PathID path, bool flag);

  // For tests and dumps.
  size_t ControlFramesQueued() const {
    std::lock_guard<std::mutex> l(controlFramesMutex_);
    return controlFrames_.size();
  }
  std::shared_ptr<wire::AckFrame> PendingAck(protocol::PathID path) const { return ackFrame_[path]; }
  std::shared_ptr<wire::StopWaitingFrame> PendingStopWaiting(protocol::PathID path) const {
    return stopWaiting_[path];
  }
  size_t ControlFrameCount() const;

 private:
  base::Result<wire::PublicHeader> GetPublicHeader(protocol::EncryptionLevel level,
                                                   PackerPath& path);
  wire::PublicHeader GetUntrackedHeader(PackerPath& path) const;
  protocol::PathID HeaderPathID(PackerPath& path) const;
  base::Result<std::optional<PackedPacket>> PackCryptoPacket(PackerPath& path);
  base::Error ComposeNextPacket(protocol::PathID path, protocol::PacketNumber largestAcked,
                                protocol::PacketNumber packetNumber, protocol::ByteCount room,
                                bool canSendStreamFrames, ackhandler::FrameList& out);
  // Takes a single-frame packet at the current best level.
  base::Result<PackedPacket> PackOneFrame(ackhandler::FramePtr frame, PackerPath& path);
  enum class PacketKind { kTracked, kDatagram };
  base::Result<PackedPacket> WritePacket(const wire::PublicHeader& header,
                                         ackhandler::FrameList frames,
                                         const handshake::SealerAtLevel& sealer, PackerPath& path,
                                         PacketKind kind, uint8_t flags);
  base::Error WriteFrame(wire::Frame& f, base::Bytes& b);

  const protocol::ConnectionID connectionID_;
  const protocol::Perspective perspective_;
  const protocol::VersionNumber version_;
  handshake::CryptoSetup& cryptoSetup_;
  PackerSession& session_;
  PackerFrameSource& streamFramer_;
  const base::Clock& clock_;

  mutable std::mutex controlFramesMutex_;  // guards controlFrames_
  std::deque<ackhandler::FramePtr> controlFrames_;
  std::array<std::shared_ptr<wire::StopWaitingFrame>, 256> stopWaiting_;
  std::array<std::shared_ptr<wire::AckFrame>, 256> ackFrame_;
};

}  // namespace quic
