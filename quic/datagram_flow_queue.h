// The session's datagram send queue: every flow of the session hands its outgoing
// DATAGRAM_FLOW frames here without waiting, and the session's send step takes them, lost
// frames put back for retransmission first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/error.h"
#include "quic/internal/wire/datagram_flow_frame.h"

namespace quic {

using DatagramFramePtr = std::shared_ptr<wire::DatagramFlowFrame>;

inline constexpr size_t kDatagramSendQueueSize = 8192;

// "drop datagram": the send queue was full.
const base::Error& ErrWriteDrop();

// Wakes the session's event loop without waiting (a pending wake-up absorbs the next).
class SendingScheduler {
 public:
  virtual ~SendingScheduler() = default;
  virtual void ScheduleSending() = 0;
};

class DatagramFlowQueue {
 public:
  explicit DatagramFlowQueue(SendingScheduler& hasData, size_t capacity = kDatagramSendQueueSize)
      : hasData_(hasData), sendQueue_(capacity) {}

  // Any thread. Queues the frame, then wakes the send loop, so the loop always finds the
  // frame it was woken for. ErrWriteDrop when the queue is full (no wake-up then).
  base::Error AddAndWait(DatagramFramePtr frame);

  // Event loop only: the oldest retransmission, else the oldest new frame, else none.
  DatagramFramePtr Get();
  void PushDatagramFrame(DatagramFramePtr frame) { retransQueue_.push_back(std::move(frame)); }
  DatagramFramePtr PopDatagramFrame();
  // New frames waiting (retransmissions not counted); any thread.
  size_t Len() const { return sendQueue_.Size(); }
  // Event loop only.
  bool Available() const { return !retransQueue_.empty() || sendQueue_.Size() > 0; }

 private:
  SendingScheduler& hasData_;
  base::Chan<DatagramFramePtr> sendQueue_;
  std::deque<DatagramFramePtr> retransQueue_;
};

}  // namespace quic
