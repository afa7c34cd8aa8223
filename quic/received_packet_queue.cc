/*
 * Datagrams sit in a ring that starts at head_, runs for size_ slots and wraps at the end of
 * ring_. Senders append behind the last one and receivers take from head_, both under mu_. The
 * ring has no slots until the first send, so receivers compute a modulo by its size only when
 * size_ is above zero.
 */
#include "quic/received_packet_queue.h"

#include <algorithm>
#include <utility>

namespace quic {

size_t ReceivedPacketQueue::TrySendAll(std::span<ReceivedPacket> packets, bool wake) {
  size_t put = 0;
  {
    std::lock_guard l(mu_);
    const size_t want = std::min(capacity_, size_ + packets.size());
    // With capacity 37, 16 slots and 20 wanted, the ring grows to 32, and next time to 37.
    if (want > ring_.size()) {
      // Grow by doubling; the queued packets move to the front in order.
      std::vector<ReceivedPacket> grown(
          std::min(capacity_, std::max({want, 2 * ring_.size(), size_t{16}})));
      for (size_t i = 0; i < size_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(grown);
      head_ = 0;
    }
    for (; put < packets.size() && size_ < capacity_; ++put) {
      ring_[(head_ + size_) % ring_.size()] = std::move(packets[put]);
      ++size_;
    }
  }
  // Notified after mu_ is released, because Ready() takes that lock too.
  if (put > 0 && wake) NotifyWaiters();
  return packets.size() - put;
}

std::optional<ReceivedPacket> ReceivedPacketQueue::TryRecv() {
  std::lock_guard l(mu_);
  if (size_ == 0) return std::nullopt;
  std::optional<ReceivedPacket> out(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return out;
}

size_t ReceivedPacketQueue::TryRecvInto(std::span<ReceivedPacket> out) {
  std::lock_guard l(mu_);
  const size_t n = std::min(size_, out.size());
  for (size_t i = 0; i < n; ++i) {
    out[i] = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  size_ -= n;
  return n;
}

size_t ReceivedPacketQueue::Size() const {
  std::lock_guard l(mu_);
  return size_;
}

}  // namespace quic
