/*
 * Keeps sent-packet records sorted by packet number in a power-of-two ring, addressed by offset
 * from the head. Insert, Get and Remove share one binary search, which works across holes because
 * a removed slot keeps its number. Both removal calls finish in DropHoles, so the first and last
 * slots in use are live whenever the ring isn't empty.
 */
#include "quic/congestion/connection_states.h"

#include <algorithm>
#include <utility>

namespace quic::congestion {

size_t ConnectionStates::LowerBound(PacketNumber pn) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (At(mid).s.packetNumber < pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool ConnectionStates::Insert(const ConnectionStateOnSentPacket& s) {
  if (count_ == 0 || At(count_ - 1).s.packetNumber < s.packetNumber) {
    PushBack(s);
    return true;
  }
  // The newest number is at least this one here, so the index is always below count_.
  const size_t i = LowerBound(s.packetNumber);
  Slot& at = At(i);
  if (at.s.packetNumber == s.packetNumber) {
    if (at.live) return false;
    at = {s, true};
    ++live_;
    return true;
  }
  // Older than the newest record: not how packets are sent, but kept in order all the same.
  PushBack(s);
  // PushBack may have replaced the ring, so this goes by index; the reference taken above may
  // dangle.
  for (size_t k = count_ - 1; k > i; --k) std::swap(At(k), At(k - 1));
  return true;
}

// The pointer is into the ring: a later insert or removal can move or overwrite the record.
const ConnectionStateOnSentPacket* ConnectionStates::Get(PacketNumber pn) const {
  const size_t i = LowerBound(pn);
  if (i == count_) return nullptr;
  const Slot& at = At(i);
  return at.live && at.s.packetNumber == pn ? &at.s : nullptr;
}

bool ConnectionStates::Remove(PacketNumber pn) {
  const size_t i = LowerBound(pn);
  if (i == count_) return false;
  Slot& at = At(i);
  if (!at.live || at.s.packetNumber != pn) return false;
  at.live = false;
  --live_;
  DropHoles();
  return true;
}

void ConnectionStates::RemoveBelow(PacketNumber pn) {
  while (count_ > 0 && At(0).s.packetNumber < pn) {
    if (At(0).live) --live_;
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  DropHoles();
}

void ConnectionStates::Clear() {
  ring_ = {};
  head_ = count_ = live_ = 0;
}

void ConnectionStates::PushBack(const ConnectionStateOnSentPacket& s) {
  if (count_ == ring_.size()) Grow();
  At(count_) = {s, true};
  ++count_;
  ++live_;
}

void ConnectionStates::Grow() {
  std::vector<Slot> bigger(ring_.empty() ? 64 : ring_.size() * 2);
  // Copying in logical order unwraps the ring, so the head restarts at 0.
  for (size_t i = 0; i < count_; ++i) bigger[i] = At(i);
  ring_ = std::move(bigger);
  head_ = 0;
}

void ConnectionStates::DropHoles() {
  while (count_ > 0 && !At(0).live) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
  }
  while (count_ > 0 && !At(count_ - 1).live) --count_;
  // Holes behind a record that stays outstanding are squeezed out before they outnumber the
  // records, which keeps the ring's size in proportion to the live ones.
  if (count_ > 2 * live_ + 64) {
    // With 2 live records, the 69th slot triggers this and count_ falls to 2. Compacting in place
    // works since out never passes i.
    size_t out = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (At(i).live) At(out++) = At(i);
    }
    count_ = out;
  }
}

}  // namespace quic::congestion
