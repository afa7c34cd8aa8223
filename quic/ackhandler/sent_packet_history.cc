/*
 * Changes the list and its plain totals together, then has Publish copy the length and byte sum
 * into the atomics that other tasks read.
 */
#include "quic/ackhandler/sent_packet_history.h"

namespace quic::ackhandler {

void SentPacketHistory::Publish() {
  len_.store(list_.Len(), std::memory_order_relaxed);
  bytes_.store(bytes_plain_, std::memory_order_relaxed);
}

PacketElementPtr SentPacketHistory::PushBack(Packet p) {
  // Both totals are taken before p is moved into the list.
  if (p.IsRetransmittable()) ++retransmittable_;
  bytes_plain_ += p.Length;
  auto e = list_.PushBack(std::move(p));
  Publish();
  return e;
}

Packet SentPacketHistory::Remove(const PacketElementPtr& e) {
  // An element of another list leaves the totals alone, since its length was never added here.
  if (!e || e->List() != &list_) return e ? e->Value : Packet{};
  Packet p = list_.Remove(e);
  if (p.IsRetransmittable()) --retransmittable_;
  bytes_plain_ -= p.Length;
  Publish();
  return p;
}

void SentPacketHistory::Clear() {
  list_.Init();
  retransmittable_ = 0;
  bytes_plain_ = 0;
  Publish();
}

}  // namespace quic::ackhandler
