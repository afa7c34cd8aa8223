// The windows of one stream or of the connection. No lock of its own: only touched under the
// flow-control manager's lock.
#pragma once

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"

namespace quic::flowcontrol {

struct WindowUpdateResult {
  bool updated = false;
  ByteCount increment = 0;
  ByteCount receiveWindow = 0;
};

class FlowController {
 public:
  FlowController(StreamID streamID, bool contributesToConnection,
                 const handshake::ConnectionParametersManager* connectionParameters,
                 const RTTReader* rttStats, const RemoteRTTs* remoteRTTs, const base::Clock* clock);

  bool ContributesToConnection() const { return contributesToConnection_; }
  StreamID ID() const { return streamID_; }

  void AddBytesSent(ByteCount n) { bytesSent_ += n; }
  void AddBytesRetrans(ByteCount n) { bytesRetrans_ += n; }
  void AddBytesRead(ByteCount n);
  ByteCount BytesSent() const { return bytesSent_; }
  ByteCount BytesRetrans() const { return bytesRetrans_; }
  ByteCount BytesRead() const { return bytesRead_; }
  ByteCount HighestReceived() const { return highestReceived_; }
  ByteCount ReceiveWindow() const { return receiveWindow_; }
  ByteCount ReceiveWindowIncrement() const { return receiveWindowIncrement_; }
  void SetBytesSent(ByteCount n) { bytesSent_ = n; }

  // Moves highestReceived up to offset; returns the increase (0 for a reordered frame).
  ByteCount UpdateHighestReceived(ByteCount offset);
  void IncrementHighestReceived(ByteCount n) { highestReceived_ += n; }
  bool CheckFlowControlViolation() const { return receiveWindow_ < highestReceived_; }

  // The send window in force: the peer's value, or the negotiated initial one until the peer
  // raised it.
  ByteCount SendWindowOffset() const;
  ByteCount SendWindowSize() const;
  bool UpdateSendWindow(ByteCount offset);

  // True when MaybeUpdateWindow would raise the receive window now (or with `increment`).
  bool WindowUpdateDue() const { return WindowUpdateDueWith(receiveWindowIncrement_); }
  bool WindowUpdateDueWith(ByteCount increment) const {
    return receiveWindow_ - bytesRead_ < (3 * increment) / 4;
  }
  // The increment EnsureMinimumWindowIncrement(v) leaves when it starts from `from`.
  ByteCount RaisedIncrement(ByteCount from, ByteCount v) const {
    return from >= v ? from : std::min(v, maxReceiveWindowIncrement_);
  }
  WindowUpdateResult MaybeUpdateWindow();
  void EnsureMinimumWindowIncrement(ByteCount v);

 private:
  void MaybeAutoTuneWindowIncrement();

  const StreamID streamID_;
  const bool contributesToConnection_;
  const handshake::ConnectionParametersManager* connectionParameters_;
  const RTTReader* rttStats_;
  const RemoteRTTs* remoteRTTs_;
  const base::Clock* clock_;

  ByteCount bytesSent_ = 0;
  ByteCount sendWindow_ = 0;
  ByteCount bytesRetrans_ = 0;
  ByteCount bytesRead_ = 0;
  ByteCount highestReceived_ = 0;
  ByteCount receiveWindow_;
  ByteCount receiveWindowIncrement_;
  ByteCount maxReceiveWindowIncrement_;
  base::Time lastWindowUpdateTime_;
};

}  // namespace quic::flowcontrol
