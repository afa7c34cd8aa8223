// A path's send queue: up to 1000 packets from the event loop to the path's writer task,
// which seals them, writes them to the path's connection and counts the bytes of every
// datagram written. Sealing here keeps the AEAD work off the loop, whose per-packet work is on
// the serial chain of every stream write; once the writer falls behind, the loop seals what
// it queues, so the work goes to whichever of the two has time for it.
//
// A burst of a few packets (an ACK, a window update) that finds the writer with nothing to do is
// sealed and written by the loop itself: at low rates nearly every burst is one such packet,
// and waking the writer for it costs two thread switches, more than the write.
//
// Every packet that does not reach the wire (queue full, writer stopped or failed, queue
// disabled) still gives its buffer back, unsealed, because the queue holds owning packets.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/chan.h"
#include "base/latch.h"
#include "base/spin_mutex.h"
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
// Packets a burst may hold for the loop to write it itself when the writer is idle.
inline constexpr size_t kWriteOnLoopMax = 4;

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
  // Seals and writes `gathered_` on the calling thread when the writer has nothing in hand;
  // false (nothing done) otherwise.
  bool WriteIfIdle();
  void Count(const PacketWriter::Tally& tally);
  // False when the packet failed to seal and was dropped.
  bool SealIfBehind(OutgoingPacket& packet);

  base::Chan<OutgoingPacket> queue_{kSendQueueCapacity};
  // Only the sending thread touches these.
  bool burst_ = false;
  std::vector<OutgoingPacket> gathered_;
  base::Latch runStopped_;
  base::Chan<bool> available_{1};
  std::atomic<bool> disabled_{false};
  std::atomic<bool> running_{false};
  // Packets handed to the writer and not yet written.
  std::atomic<size_t> pending_{0};
  // Held around every write to the connection, so the loop's and the writer's never overlap.
  base::SpinMutex writeMu_;
  base::Error loopWriteErr_;  // guarded by writeMu_
  std::atomic<uint64_t> blockCount_{0};
  PacketWriter& conn_;
  std::atomic<uint64_t>& totalTxBytes_;
};

}  // namespace quic
