// The packet numbers one path has received, as disjoint, non-adjacent ranges in increasing
// order. Owned by the path's received-packet handler; not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/interval_list.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

// Ranges kept at most; beyond it the lowest ranges are dropped.
inline constexpr size_t kMaxReceivedRanges = 5000;

class ReceivedPacketHistory {
 public:
  // Records n; a number already present changes nothing. Then drops the lowest ranges while
  // more than kMaxReceivedRanges remain, counting each in OutstandingCnt.
  void ReceivedPacket(protocol::PacketNumber n);
  // Forgets every number up to and including p.
  void DeleteUpTo(protocol::PacketNumber p);
  // Whether n lies in a kept range.
  bool Contains(protocol::PacketNumber n) const;
  // The highest range, or {0, 0} when empty.
  utils::PacketInterval HighestRange() const;
  // The ranges highest first, as ACK ranges.
  std::vector<wire::AckRange> GetAckRanges() const;
  // The ranges lowest first.
  std::vector<utils::PacketInterval> Ranges() const;

  size_t Len() const { return ranges_.Len(); }
  uint64_t OutstandingCnt() const { return outstanding_cnt_; }

 private:
  utils::PacketIntervalList ranges_;
  uint64_t outstanding_cnt_ = 0;
};

}  // namespace quic::ackhandler
