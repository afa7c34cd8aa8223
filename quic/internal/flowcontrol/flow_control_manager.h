// Byte windows of every stream and of the whole connection, in both directions. One manager
// per session; called from the session's event loop, from stream reads and writes on
// application tasks and from statistics tasks: every operation takes the manager's lock.
// Stream ID 0 stands for the connection where an operation says so.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quic/internal/flowcontrol/highest_received.h"
#include "quic/internal/flowcontrol/remote_rtts.h"
#include "quic/internal/flowcontrol/rtt_reader.h"
#include "quic/internal/flowcontrol/window_update.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

using protocol::ByteCount;
using protocol::StreamID;

class FlowControlManager {
 public:
  virtual ~FlowControlManager() = default;
  virtual base::Error AddBytesRead(StreamID stream, ByteCount n) = 0;
  // As AddBytesRead; `updateDue` (left alone on an error) tells whether the stream's or the
  // connection's window is now low enough for GetWindowUpdates to raise it.
  virtual base::Error AddBytesRead(StreamID stream, ByteCount n, bool& updateDue) = 0;
  virtual base::Error AddBytesRetrans(StreamID stream, ByteCount n) = 0;
  virtual base::Error AddBytesSent(StreamID stream, ByteCount n) = 0;
  virtual base::Result<ByteCount> GetBytesRead(StreamID stream) = 0;
  virtual base::Result<ByteCount> GetBytesRetrans(StreamID stream) = 0;
  virtual base::Result<ByteCount> GetBytesSent(StreamID stream) = 0;
  virtual ByteCount GetConnectionBytesSent() const = 0;
  virtual base::Result<HighestReceived> GetHighestReceived(StreamID stream) = 0;
  virtual base::Result<ByteCount> GetReceiveWindow(StreamID stream) const = 0;
  virtual base::Result<ByteCount> GetReceiveWindowIncrement(StreamID stream) const = 0;
  // The window updates to send now; `force` (the peer said it is blocked) lists every stream
  // and the connection.
  virtual std::vector<WindowUpdate> GetWindowUpdates(bool force) = 0;
  virtual base::Error IncrementHighestReceived(StreamID stream, ByteCount n) = 0;
  // Creates the stream's controller unless one exists.
  virtual void NewStream(StreamID stream, bool contributesToConnection) = 0;
  virtual ByteCount RemainingConnectionWindowSize() const = 0;
  virtual void RemoveStream(StreamID stream) = 0;
  virtual base::Error ResetStream(StreamID stream, ByteCount finalOffset) = 0;
  // All bits set for an unknown stream.
  virtual ByteCount SendWindowOffset(StreamID stream) const = 0;
  virtual base::Result<ByteCount> SendWindowSize(StreamID stream) const = 0;
  // What the streams may send together before the peer widens a window: each its own send
  // window, those that count toward the connection no more than its remaining window between
  // them. Unknown streams add nothing.
  virtual ByteCount SendWindowSizeOf(const std::vector<StreamID>& streams) const = 0;
  virtual base::Error UpdateBytesSent(StreamID stream, ByteCount offset) = 0;
  virtual base::Error UpdateHighestReceived(StreamID stream, ByteCount offset) = 0;
  // Raises the send window; true when it grew.
  virtual base::Result<bool> UpdateWindow(StreamID stream, ByteCount offset) = 0;
  virtual ByteCount GetSmallestWindowSize() const = 0;
};

// `rttStats` reads path 0's statistics; all pointers must outlive the manager.
std::unique_ptr<FlowControlManager> NewFlowControlManager(
    const handshake::ConnectionParametersManager* connectionParameters, const RTTReader* rttStats,
    const RemoteRTTs* remoteRTTs, const base::Clock* clock);

}  // namespace quic::flowcontrol
