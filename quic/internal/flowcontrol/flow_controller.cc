// One receive and one send window. A new receive window is announced only once what is left
// of the window falls below 3/4 of the increment (a quarter of it has been read), so updates
// go out in batches rather than per read. Auto-tune: when two updates come within two RTTs (the
// larger of our smoothed RTT and the peer's largest reported one), the reader is draining the
// window faster than one update per round trip can refill it, so the increment doubles, up to the
// negotiated maximum. The manager raises the connection's increment from the streams'
// increments (EnsureMinimumWindowIncrement), which also restarts the connection's auto-tune
// clock.
#include "quic/internal/flowcontrol/flow_controller.h"

#include <algorithm>

#include "base/log.h"

namespace quic::flowcontrol {

FlowController::FlowController(StreamID streamID, bool contributesToConnection,
                               const handshake::ConnectionParametersManager* connectionParameters,
                               const RTTReader* rttStats, const RemoteRTTs* remoteRTTs,
                               const base::Clock* clock)
    : streamID_(streamID),
      contributesToConnection_(contributesToConnection),
      connectionParameters_(connectionParameters),
      rttStats_(rttStats),
      remoteRTTs_(remoteRTTs),
      clock_(clock) {
  if (streamID == 0) {
    receiveWindow_ = connectionParameters->GetReceiveConnectionFlowControlWindow();
    maxReceiveWindowIncrement_ = connectionParameters->GetMaxReceiveConnectionFlowControlWindow();
  } else {
    receiveWindow_ = connectionParameters->GetReceiveStreamFlowControlWindow();
    maxReceiveWindowIncrement_ = connectionParameters->GetMaxReceiveStreamFlowControlWindow();
  }
  receiveWindowIncrement_ = receiveWindow_;
}

void FlowController::AddBytesRead(ByteCount n) {
  if (bytesRead_ == 0) lastWindowUpdateTime_ = clock_->Now();
  bytesRead_ += n;
}

ByteCount FlowController::UpdateHighestReceived(ByteCount offset) {
  if (offset <= highestReceived_) return 0;
  ByteCount delta = offset - highestReceived_;
  highestReceived_ = offset;
  return delta;
}

ByteCount FlowController::SendWindowOffset() const {
  if (sendWindow_ != 0) return sendWindow_;
  return streamID_ == 0 ? connectionParameters_->GetSendConnectionFlowControlWindow()
                        : connectionParameters_->GetSendStreamFlowControlWindow();
}

ByteCount FlowController::SendWindowSize() const {
  ByteCount window = SendWindowOffset();
  if (bytesSent_ > window) {
    LOG_INFO("StreamID %d: sent bytes %d more than send window %d", streamID_, bytesSent_,
             sendWindow_);
    return 0;
  }
  return window - bytesSent_;
}

bool FlowController::UpdateSendWindow(ByteCount offset) {
  if (offset <= sendWindow_) return false;
  sendWindow_ = offset;
  return true;
}

WindowUpdateResult FlowController::MaybeUpdateWindow() {
  ByteCount diff = receiveWindow_ - bytesRead_;
  if (diff > receiveWindowIncrement_) {
    LOG_WARN(
        "streamID %v diff %d more than receiveWindowIncrement %d, receiveWindow %d bytesRead %d",
        streamID_, diff, receiveWindowIncrement_, receiveWindow_, bytesRead_);
  }
  if (!WindowUpdateDue()) return {false, receiveWindowIncrement_, receiveWindow_};
  ByteCount before = receiveWindowIncrement_;
  MaybeAutoTuneWindowIncrement();
  lastWindowUpdateTime_ = clock_->Now();
  receiveWindow_ = bytesRead_ + receiveWindowIncrement_;
  return {true, receiveWindowIncrement_ != before ? receiveWindowIncrement_ : 0, receiveWindow_};
}

void FlowController::MaybeAutoTuneWindowIncrement() {
  base::Duration srtt = rttStats_->SmoothedRTT();
  if (lastWindowUpdateTime_.IsZero() || srtt.IsZero()) return;
  base::Duration rtt = std::max(srtt, remoteRTTs_ ? remoteRTTs_->Max() : base::Duration());
  if (clock_->Now() - lastWindowUpdateTime_ >= rtt * 2) return;
  ByteCount old = receiveWindowIncrement_;
  ByteCount doubled = old > UINT64_MAX / 2 ? UINT64_MAX : 2 * old;
  receiveWindowIncrement_ = std::min(doubled, maxReceiveWindowIncrement_);
  if (receiveWindowIncrement_ > old) {
    if (streamID_ == 0) {
      LOG_DEBUG("Increasing receive flow control window for the connection to %d kB",
                receiveWindowIncrement_ / 1024);
    } else {
      LOG_DEBUG("Increasing receive flow control window increment for stream %d to %d kB",
                streamID_, receiveWindowIncrement_ / 1024);
    }
  }
}

void FlowController::EnsureMinimumWindowIncrement(ByteCount v) {
  if (receiveWindowIncrement_ >= v) return;
  receiveWindowIncrement_ = RaisedIncrement(receiveWindowIncrement_, v);
  lastWindowUpdateTime_ = base::Time();
}

}  // namespace quic::flowcontrol
