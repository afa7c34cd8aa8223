// The session's queue of received datagrams, from the socket readers to the loop. A reader puts
// a whole read batch in under one lock with one wake, so a loop that keeps pace with the reader
// is woken once per batch rather than once per datagram; the loop takes what is queued. The
// slots are a ring that grows to the capacity and is then reused, so a datagram costs no
// allocation here. Bounded: what finds no room is dropped (its buffer goes back).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/spin_mutex.h"
#include "base/waiter.h"
#include "quic/received_packet.h"

namespace quic {

class ReceivedPacketQueue final : public base::Waitable {
 public:
  explicit ReceivedPacketQueue(size_t capacity) : capacity_(capacity) {}
  ReceivedPacketQueue(const ReceivedPacketQueue&) = delete;
  ReceivedPacketQueue& operator=(const ReceivedPacketQueue&) = delete;

  // Moves in each packet, in order, while there is room; the count that found none.
  size_t TrySendAll(std::span<ReceivedPacket> packets, bool wake = true);
  // Wakes the waiters, for packets put in with `wake` false that the sender did not handle.
  void Wake() { NotifyWaiters(); }
  bool TrySend(ReceivedPacket p) { return TrySendAll({&p, 1}) == 0; }
  // The oldest packet, if any.
  std::optional<ReceivedPacket> TryRecv();
  // Moves the oldest packets, in order, into `out` while there are any, under one lock; the
  // count moved.
  size_t TryRecvInto(std::span<ReceivedPacket> out);
  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  bool Ready() const override { return Size() != 0; }

 private:
  const size_t capacity_;
  mutable base::SpinMutex mu_;
  std::vector<ReceivedPacket> ring_;
  size_t head_ = 0;  // the oldest
  size_t size_ = 0;
};

}  // namespace quic
