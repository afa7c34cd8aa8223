// A path's sent history: the records of tracked packets that are neither acknowledged nor
// lost, in increasing packet-number order. It keeps their byte sum (the handler's bytes in
// flight) and how many of them are retransmittable, so neither needs a walk.
//
// Used from the session's event loop only; Len and Bytes may also be read from statistics
// tasks (relaxed atomics).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quic/ackhandler/packet.h"

namespace quic::ackhandler {

class SentPacketHistory {
 public:
  SentPacketHistory() = default;
  SentPacketHistory(const SentPacketHistory&) = delete;
  SentPacketHistory& operator=(const SentPacketHistory&) = delete;

  size_t Len() const { return len_.load(std::memory_order_relaxed); }
  bool Empty() const { return Len() == 0; }
  // Sum of Length over the records.
  ByteCount Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Some record is retransmittable (Packet::IsRetransmittable).
  bool HasRetransmittable() const { return retransmittable_ > 0; }

  // Null when empty.
  PacketElementPtr Front() const { return list_.Front(); }
  PacketElementPtr Back() const { return list_.Back(); }

  // The caller keeps packet numbers increasing.
  PacketElementPtr PushBack(Packet p);
  // Removes an element of this history and returns its record; anything else changes nothing.
  Packet Remove(const PacketElementPtr& e);
  void Clear();

  const PacketList& List() const { return list_; }

 private:
  void Publish();

  PacketList list_;
  size_t retransmittable_ = 0;
  ByteCount bytes_plain_ = 0;
  std::atomic<size_t> len_{0};
  std::atomic<ByteCount> bytes_{0};
};

}  // namespace quic::ackhandler
