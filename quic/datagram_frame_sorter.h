// Receive side of a datagram flow before delivery: refuses a message number delivered within
// the last 2 s, keeps whole messages, and rebuilds long messages from their 1300-byte
// fragments in a byte-pool buffer. Messages whose pieces are not all in when their 2 s run out
// are dropped by the session's periodic clean-up. Not locked: the flow's receive lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "quic/internal/utils/interval_list.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/offset_sorter.h"

namespace quic {

inline constexpr base::Duration kReassembleExpiry = base::Duration::Seconds(2);

// "duplicate datagram data".
const base::Error& ErrDuplicateDatagramData();

struct FragmentTraits {
  static protocol::ByteCount Length(const wire::DatagramFlowFrame& f) { return f.DataLen(); }
  static void CutFront(wire::DatagramFlowFrame& f, protocol::ByteCount n);
  static void CutBack(wire::DatagramFlowFrame& f, protocol::ByteCount len);
  static void Compact(wire::DatagramFlowFrame& f) { f.Data.shrink_to_fit(); }
};

// The pieces of one fragmented message.
class DatagramFlowFrameReassembly {
 public:
  explicit DatagramFlowFrameReassembly(uint32_t seqNum) : seqNum_(seqNum), pieces_(0) {}
  // Stores the piece unless it brings nothing new; inconsistent pieces are logged and ignored.
  void Push(wire::DatagramFlowFrame&& frame);
  // The whole message once every byte up to the length fixed by the last piece is in: a frame
  // with the fragment flag, a pooled buffer and DataRealLength set.
  std::optional<wire::DatagramFlowFrame> Pop();
  size_t Pieces() const { return pieces_.Size(); }

 private:
  uint32_t seqNum_;
  protocol::ByteCount totalLen_ = 0;
  OffsetSorter<wire::DatagramFlowFrame, FragmentTraits> pieces_;
};

class DatagramFlowFrameSorter {
 public:
  // `now` starts the 2 s window of a message number seen for the first time.
  base::Error Push(wire::DatagramFlowFrame&& frame, base::Time now);
  std::optional<wire::DatagramFlowFrame> Pop(uint32_t seqNum);
  void SetReassembleDone(uint32_t seqNum) { isReassembleDone_[seqNum] = true; }
  bool IsReassembleDone(uint32_t seqNum) const { return isReassembleDone_.count(seqNum) != 0; }
  // Forgets every message number whose window has passed, with what is held for it.
  void DropExpired(base::Time now);

  struct Counts {
    size_t expiryEntries, singleFrames, reassemblies;
  };
  Counts Stats() const;
  // Fragments held over all reassemblies.
  size_t HeldPieces() const;

 private:
  std::unordered_map<uint32_t, bool> isReassembleDone_;
  std::unordered_map<uint32_t, base::Time> reassembleExpireTime_;
  std::unordered_map<uint32_t, wire::DatagramFlowFrame> queueFrames_;
  std::unordered_map<uint32_t, DatagramFlowFrameReassembly> queueFragFrames_;
};

}  // namespace quic
