/*
 * Frames enter through a bounded channel and leave through Get, which empties the retransmission
 * deque before it touches the channel.
 */
#include "quic/datagram_flow_queue.h"

namespace quic {

const base::Error& ErrWriteDrop() { return BASE_SHARED_ERROR(base::Error::New("drop datagram")); }

base::Error DatagramFlowQueue::AddAndWait(DatagramFramePtr frame) {
  if (!sendQueue_.TrySend(std::move(frame))) return ErrWriteDrop();
  hasData_.ScheduleSending();
  return {};
}

DatagramFramePtr DatagramFlowQueue::Get() {
  if (auto f = PopDatagramFrame()) return f;
  // Neither source waits, so null means that both were empty at this moment.
  if (auto f = sendQueue_.TryRecv()) return std::move(*f);
  return nullptr;
}

DatagramFramePtr DatagramFlowQueue::PopDatagramFrame() {
  if (retransQueue_.empty()) return nullptr;
  DatagramFramePtr f = std::move(retransQueue_.front());
  retransQueue_.pop_front();
  return f;
}

}  // namespace quic
