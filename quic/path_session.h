// What a path may ask of its session, and from which thread.
//
// A path runs on three threads: the session's event loop (receive handling, the ACK step and
// the send gates), its own path task (the timer, the send queue's room, its end) and its writer
// task. The session outlives every path it made. Nothing here waits for the loop: the path task
// hands it work through the Offer* calls, which never block, and otherwise reads what the loop
// leaves in atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quic/ackhandler/packet.h"
#include "quic/internal/flowcontrol/window_update.h"
#include "quic/internal/protocol/option_switches.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {
namespace congestion {
class OliaGroup;
}  // namespace congestion
namespace handshake {
class ConnectionParametersManager;
}  // namespace handshake

struct Config;
class Path;
class PacketPacker;
class Unpacker;
struct PackedPacket;

class PathSession {
 public:
  // ---- Any thread; fixed for the session's life. ----
  virtual protocol::ConnectionID ConnectionID() const = 0;
  virtual protocol::Perspective Perspective() const = 0;
  virtual base::Clock& Clock() const = 0;
  virtual const Config& GetConfig() const = 0;
  // The option switches every path's controller gets.
  virtual const protocol::OptionSwitches& ExtendedOptions() const = 0;
  // The coupled OLIA senders by path ID, shared by every path that runs "olia".
  virtual const std::shared_ptr<congestion::OliaGroup>& OliaSenders() const = 0;
  // The negotiated parameters; their getters may be read from any thread.
  virtual handshake::ConnectionParametersManager& Params() = 0;
  // Bytes the path's send queue wrote, summed over the session (relaxed).
  virtual std::atomic<uint64_t>& TotalTxBytesCounter() = 0;
  virtual bool HasCryptoSetup() const = 0;
  virtual bool HandshakeComplete() const = 0;
  // The session's close handling has begun.
  virtual bool Closed() const = 0;

  // ---- Path task; never waits. ----
  // Once, as the task starts: the close handling waits for every started path.
  virtual void PathTaskStarted() = 0;
  // A timer firing for the loop; false when the queue was full.
  virtual bool OfferPathTimer(protocol::PathID id) = 0;
  // The task has ended: the loop frees the path. Never lost.
  virtual void OfferCleanPath(protocol::PathID id) = 0;
  // The send queue has room again: the loop runs a send pass.
  virtual void OfferSendTrigger() = 0;

  // ---- The event loop only. ----
  virtual Unpacker& GetUnpacker() = 0;
  virtual void NoteOpenedAt(protocol::EncryptionLevel level) = 0;
  virtual base::Error HandleFrames(const ackhandler::FrameList& frames, Path& path) = 0;
  // Packets the readers handed over that the loop has not handled yet (any thread).
  virtual bool ReceivedPacketsWaiting() const = 0;
  virtual int GetEnablePathNum() const = 0;
  virtual std::vector<flowcontrol::WindowUpdate> GetWindowUpdates(bool force) = 0;
  virtual PacketPacker& Packer() = 0;
  virtual base::Error SendPackedPacketFast(Path& path, PackedPacket packet) = 0;
  // The send pass's clock reading for the packet it packs now; outside a pass, now.
  virtual base::Time PacketTime() const = 0;
  // The path's pacer holds a send until `t`.
  virtual void SetPacingDeadline(base::Time t) = 0;
  // The retransmission-timeout decision, inside the path's loss alarm.
  virtual bool OnPathRTO(Path& path, base::Time lastRetransmittableSendTime,
                         uint32_t rtoCount) = 0;
  // The ACK step's health part for a usable path; the ACKs and probe of any other.
  virtual void AckStepHealth(Path& path) = 0;
  virtual base::Error AckDegradedPath(Path& path) = 0;
  virtual void ProbeFromAckStep(Path& path) = 0;
  // The session's scheduler switches paths on the failure alarm.
  virtual bool FastSwitchingPolicy() const = 0;

 protected:
  ~PathSession() = default;
};

}  // namespace quic
