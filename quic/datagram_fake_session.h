// Test double of a session as its datagram flows see it: a real send queue whose wake-ups are
// counted, with the queue length each wake-up found.
#pragma once

#include <atomic>
#include <vector>

#include "quic/datagram_flow.h"
#include "quic/datagram_flow_queue.h"

namespace quic::test_tools {

class FakeDatagramSession final : public DatagramFlowSession, public SendingScheduler {
 public:
  explicit FakeDatagramSession(size_t capacity = kDatagramSendQueueSize)
      : queue_(*this, capacity) {}

  protocol::ConnectionID ConnectionID() const override { return 0x1234; }
  base::Error QueueDatagramFrame(DatagramFramePtr frame) override {
    return queue_.AddAndWait(std::move(frame));
  }
  bool HasPath(protocol::PathID) const override { return true; }
  void ScheduleSending() override {
    wakeups_.fetch_add(1);
    if (queue_.Len() == 0) wakeupsOnEmpty_.fetch_add(1);
  }

  // Every frame queued so far, oldest first.
  std::vector<DatagramFramePtr> Drain() {
    std::vector<DatagramFramePtr> out;
    while (auto f = queue_.Get()) out.push_back(std::move(f));
    return out;
  }

  DatagramFlowQueue& Queue() { return queue_; }
  int Wakeups() const { return wakeups_.load(); }
  int WakeupsOnEmpty() const { return wakeupsOnEmpty_.load(); }

 private:
  DatagramFlowQueue queue_;
  std::atomic<int> wakeups_{0}, wakeupsOnEmpty_{0};
};

}  // namespace quic::test_tools
