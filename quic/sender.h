// The per-path queue between the session's event loop, which packs packets, and the path's
// writer task. The event loop never waits for the network.
#pragma once

#include <cstdint>

#include "base/chan.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/outgoing_packet.h"

namespace quic {

class Sender {
 public:
  virtual ~Sender() = default;
  // A signal after each packet the writer has finished with (room of one).
  virtual base::Chan<bool>& Available() = 0;
  // Packets dropped because the queue was full.
  virtual uint64_t BlockStats() const = 0;
  // Asks the writer to stop once the queue is drained and waits until it has stopped.
  virtual void Close() = 0;
  // From now on packets are given back unwritten.
  virtual void Disable() = 0;
  // The writer loop; returns when closed (no error) or when the connection fails.
  virtual base::Error Run() = 0;
  // Never waits: a full queue or a stopped writer drops the packet (its buffer goes back).
  // The writer seals an unsealed packet just before writing it.
  virtual void Send(protocol::ConnectionID connID, protocol::PathID pathID,
                    OutgoingPacket packet) = 0;
  virtual uint64_t SendErrStats() const = 0;
  virtual bool WouldBlock() const = 0;
  // Between these two (on the one thread that sends) packets may gather and reach the writer
  // a batch at a time, one wake-up per batch; EndBurst hands over what gathered.
  virtual void BeginBurst() {}
  virtual void EndBurst() {}
};

}  // namespace quic
