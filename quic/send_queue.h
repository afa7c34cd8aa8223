// A path's send queue: up to 1000 packets from the event loop to the path's writer task,
// which seals them, writes them to the path's connection and counts the bytes of every
// datagram written. Sealing here keeps the AEAD work off the loop, whose per-packet work is on
// the serial chain of every stream write; once the writer falls behind, the loop seals what
// it queues, so the work goes to whichever of the two has time for it.
//
// Every packet that does not reach the wire (queue full, writer stopped or failed, queue
// disabled) still gives its buffer back, unsealed, because the queue holds owning packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/chan.h"
#include "base/latch.h"
#include "quic/packet_writer.h"
#include "quic/sender.h"

namespace quic {

inline constexpr size_t kSendQueueCapacity = 1000;
// Packets the writer takes per wake at most.
inline constexpr size_t kSendBatch = 64;
// Packets a burst gathers before it hands them over: the writer starts on a batch while the
// loop packs the next.
inline constexpr size_t kSendBurstBatch = 16;
// Queued packets from which on the loop seals what it hands over itself: the writer is then
// the slower of the two, and sealing where the packet is still in cache costs the loop less
// than the writer.
inline constexpr size_t kSealOnLoopBacklog = 2 * kSendBatch;

class SendQueue final : public Sender {
 public:
  // `conn` and `totalTxBytes` (the session's count of bytes sent, shared by every path's
  // writer) must outlive the queue.
  SendQueue(PacketWriter& conn, std::atomic<uint64_t>& totalTxBytes);
  ~SendQueue() override = default;

  base::Chan<bool>& Available() override { return available_; }
  uint64_t BlockStats() const override { return blockCount_.load(std::memory_order_relaxed); }
  // Waits for Run to stop: call it only once Run has been started.
  void Close() override;
  void Disable() override { disabled_.store(true, std::memory_order_relaxed); }
  base::Error Run() override;
  void Send(protocol::ConnectionID connID, protocol::PathID pathID,
            OutgoingPacket packet) override;
  uint64_t SendErrStats() const override { return conn_.SendErrStats(); }
  bool WouldBlock() const override {
    return queue_.Size() + gathered_.size() >= kSendQueueCapacity;
  }
  void BeginBurst() override { burst_ = true; }
  void EndBurst() override;

 private:
  void HandOver();
  // False when the packet failed to seal and was dropped.
  bool SealIfBehind(OutgoingPacket& packet);

  base::Chan<OutgoingPacket> queue_{kSendQueueCapacity};
  // Only the sending thread touches these.
  bool burst_ = false;
  std::vector<OutgoingPacket> gathered_;
  base::Latch runStopped_;
  base::Chan<bool> available_{1};
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> blockCount_{0};
  PacketWriter& conn_;
  std::atomic<uint64_t>& totalTxBytes_;
};

}  // namespace quic
