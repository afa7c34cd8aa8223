// The sampler's per-packet records, kept in packet-number order in a ring that is reused
// from packet to packet: a record costs no allocation once the ring has grown to the
// window's size (a hash map made a node per sent packet). Packets are sent in increasing
// number order, so an insert is an append and a lookup a binary search. A removed record
// leaves a hole until the records before it go too; the holes are squeezed out before they
// outnumber the records, so memory stays in proportion to what is outstanding.
#pragma once

#include <cstddef>
#include <vector>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  bool operator==(const SendTimeState&) const = default;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = 0;
  base::Time sendTime;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  base::Time lastAckedPacketSentTime;
  base::Time lastAckedPacketAckTime;
  SendTimeState sendTimeState;
};

// Per-packet records keyed by packet number.
class ConnectionStates {
 public:
  // Adds the record unless one for its packet number exists; false then.
  bool Insert(const ConnectionStateOnSentPacket& s);
  const ConnectionStateOnSentPacket* Get(PacketNumber pn) const;
  bool Remove(PacketNumber pn);
  void RemoveBelow(PacketNumber pn);
  size_t Size() const { return live_; }
  // Slots taken, holes included: at most 2 * Size() + 64.
  size_t SlotsInUse() const { return count_; }
  void Clear();

 private:
  struct Slot {
    ConnectionStateOnSentPacket s;
    bool live = false;
  };
  Slot& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Slot& At(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  // The index of the first slot whose packet number is not below pn (count_ when none).
  size_t LowerBound(PacketNumber pn) const;
  void PushBack(const ConnectionStateOnSentPacket& s);
  void Grow();
  void DropHoles();

  std::vector<Slot> ring_;  // its size is 0 or a power of two
  size_t head_ = 0;
  size_t count_ = 0;  // slots in use, holes included
  size_t live_ = 0;
};

}  // namespace quic::congestion
