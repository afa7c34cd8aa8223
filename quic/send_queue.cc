#include "quic/send_queue.h"

#include <utility>

namespace quic {

SendQueue::SendQueue(PacketWriter& conn, std::atomic<uint64_t>& totalTxBytes)
    : conn_(conn), totalTxBytes_(totalTxBytes) {}

void SendQueue::Send(protocol::ConnectionID, protocol::PathID, PacketBuffer packet) {
  // A closed queue means the writer has stopped or is draining after Close: the packet is
  // dropped, but that is not a full queue.
  if (!queue_.TrySend(std::move(packet)) && !queue_.IsClosed()) {
    blockCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

base::Error SendQueue::Run() {
  base::Error err;
  // A closed queue still hands out what it holds, so Close drains before the loop ends.
  while (std::optional<PacketBuffer> p = queue_.Recv()) {
    if (!disabled_.load(std::memory_order_relaxed)) {
      base::Result<size_t> n = conn_.Write(p->Data());
      if (!n.ok()) {
        err = n.error();
        break;
      }
      // A failed write comes back as 0 bytes: no datagram left, so nothing is counted.
      if (*n > 0) {
        totalTxBytes_.fetch_add(*n + protocol::DatagramHeaderOverhead, std::memory_order_relaxed);
      }
    }
    p->Release();
    available_.TrySend(true);
  }
  queue_.Close();
  while (queue_.TryRecv()) {
  }
  runStopped_.Close();
  return err;
}

void SendQueue::Close() {
  queue_.Close();
  runStopped_.Wait();
}

}  // namespace quic
