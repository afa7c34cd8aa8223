/*
 * Merges arriving packet numbers into a list of ranges and answers queries from it. ReceivedPacket
 * adds numbers and joins neighbours as it goes, while DeleteUpTo and the length limit take them
 * away from the low end. Lookups and the ACK copy walk down from the top and rely on the ranges
 * staying sorted.
 */
#include "quic/ackhandler/received_packet_history.h"

namespace quic::ackhandler {

using protocol::PacketNumber;
using utils::PacketInterval;

void ReceivedPacketHistory::ReceivedPacket(PacketNumber n) {
  bool placed = false;
  // Walk from the highest range down; arrivals are mostly at the top. Bounded by the length.
  auto el = ranges_.Back();
  for (size_t i = 0, len = ranges_.Len(); i < len && el != nullptr && !placed;
       ++i, el = el->Prev()) {
    PacketInterval& r = el->Value;
    if (n >= r.Start && n <= r.End) return;
    // The range above was checked first and would have taken n as its Start - 1, so growing End
    // here cannot leave two ranges touching. The UINT64_MAX test keeps End + 1 from wrapping to 0.
    if (r.End != UINT64_MAX && n == r.End + 1) {
      r.End = n;
      placed = true;
    } else if (r.Start != 0 && n == r.Start - 1) {
      r.Start = n;
      auto lower = el->Prev();
      // With {1,2} and {4,6}, n = 3 first makes {3,6}, then absorbs the lower range to give {1,6}.
      if (lower != nullptr && lower->Value.End + 1 == n) {
        r.Start = lower->Value.Start;
        ranges_.Remove(lower);
      }
      placed = true;
    } else if (n > r.End) {
      ranges_.InsertAfter(PacketInterval{n, n}, el);
      placed = true;
    }
  }
  // Reached with an empty list or with n below every range.
  if (!placed) ranges_.PushFront(PacketInterval{n, n});
  while (ranges_.Len() > kMaxReceivedRanges) {
    ranges_.Remove(ranges_.Front());
    ++outstanding_cnt_;
  }
}

void ReceivedPacketHistory::DeleteUpTo(PacketNumber p) {
  for (size_t i = 0, len = ranges_.Len(); i < len; ++i) {
    auto el = ranges_.Front();
    if (el == nullptr || el->Value.Start > p) return;
    if (el->Value.End <= p) {
      ranges_.Remove(el);
    } else {
      // End is above p here, so p + 1 cannot overflow and the range stays non-empty.
      el->Value.Start = p + 1;
      return;
    }
  }
}

bool ReceivedPacketHistory::Contains(PacketNumber n) const {
  // From the highest range down: a replay is mostly of something recent.
  auto el = ranges_.Back();
  for (size_t i = 0, len = ranges_.Len(); i < len && el != nullptr; ++i, el = el->Prev()) {
    // The higher ranges were already ruled out, so n lies in a gap or above them all.
    if (n > el->Value.End) return false;
    if (n >= el->Value.Start) return true;
  }
  return false;
}

PacketInterval ReceivedPacketHistory::HighestRange() const {
  auto el = ranges_.Back();
  return el != nullptr ? el->Value : PacketInterval{0, 0};
}

std::vector<wire::AckRange> ReceivedPacketHistory::GetAckRanges() const {
  std::vector<wire::AckRange> out;
  out.reserve(ranges_.Len());
  auto el = ranges_.Back();
  for (size_t i = 0, len = ranges_.Len(); i < len && el != nullptr; ++i, el = el->Prev()) {
    out.push_back(wire::AckRange{el->Value.Start, el->Value.End});
  }
  return out;
}

std::vector<PacketInterval> ReceivedPacketHistory::Ranges() const {
  std::vector<PacketInterval> out;
  out.reserve(ranges_.Len());
  auto el = ranges_.Front();
  for (size_t i = 0, len = ranges_.Len(); i < len && el != nullptr; ++i, el = el->Next()) {
    out.push_back(el->Value);
  }
  return out;
}

}  // namespace quic::ackhandler
