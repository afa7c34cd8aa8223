// Receive side of a datagram flow before delivery: refuses a message number delivered within
// the last 2 s, keeps whole messages, and rebuilds long messages from their 1300-byte
// fragments in a byte-pool buffer. Messages whose pieces are not all in when their 2 s run out
// are dropped by the session's periodic clean-up. What incomplete messages hold is bounded:
// at most 51 pieces a message (what a real sender uses for the longest one; a message cut
// finer is dropped and its number refused until its window ends) and a byte limit per flow and
// in the session's budget. Past the limit the oldest incomplete messages, the likeliest to have
// lost a piece, make room; a piece that still does not fit is refused. Not locked: the flow's
// receive lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "quic/datagram_receive_budget.h"
#include "quic/internal/utils/interval_list.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/offset_sorter.h"

namespace quic {

inline constexpr base::Duration kReassembleExpiry = base::Duration::Seconds(2);

// The fragment offset travels in 16 bits and fragments carry 1300 bytes: a message has at
// most 51 of them.
inline constexpr size_t kMaxDatagramPieces = 51;

// "duplicate datagram data".
const base::Error& ErrDuplicateDatagramData();
// A piece refused by the bounds on what incomplete messages hold.
const base::Error& ErrDatagramPieceRefused();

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
  // Memory the pieces hold: their buffers and a fixed cost each.
  size_t HeldBytes() const;

 private:
  uint32_t seqNum_;
  protocol::ByteCount totalLen_ = 0;
  OffsetSorter<wire::DatagramFlowFrame, FragmentTraits> pieces_;
};

class DatagramFlowFrameSorter {
 public:
  // `session` (may be null) is shared with the session's other flows.
  explicit DatagramFlowFrameSorter(size_t reassemblyLimit = kDatagramFlowReassemblyBytes,
                                   std::shared_ptr<DatagramReceiveBudget> session = nullptr)
      : reassemblyLimit_(reassemblyLimit), session_(std::move(session)) {}
  ~DatagramFlowFrameSorter();
  DatagramFlowFrameSorter(const DatagramFlowFrameSorter&) = delete;
  DatagramFlowFrameSorter& operator=(const DatagramFlowFrameSorter&) = delete;

  // `now` starts the 2 s window of a message number seen for the first time. Besides no
  // error: "duplicate datagram data", or ErrDatagramPieceRefused.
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
  // Fragments held over all reassemblies, and the memory they hold.
  size_t HeldPieces() const;
  size_t HeldBytes() const { return heldBytes_; }
  // Pieces refused and incomplete messages dropped to keep within the bounds.
  uint64_t BoundDrops() const { return boundDrops_; }

 private:
  using Reassemblies = std::unordered_map<uint32_t, DatagramFlowFrameReassembly>;
  void DropReassembly(Reassemblies::iterator it);
  // Drops the oldest incomplete message other than `keep`; false when there is none.
  bool DropOldestReassembly(uint32_t keep);

  const size_t reassemblyLimit_;
  std::shared_ptr<DatagramReceiveBudget> session_;
  size_t heldBytes_ = 0;  // over queueFragFrames_, charged to session_ as well
  uint64_t boundDrops_ = 0;
  // Message numbers in the order their reassembly began; numbers whose reassembly has gone
  // are skipped, and pruned at each clean-up.
  std::deque<uint32_t> reassemblyOrder_;
  std::unordered_map<uint32_t, bool> isReassembleDone_;
  std::unordered_map<uint32_t, base::Time> reassembleExpireTime_;
  std::unordered_map<uint32_t, wire::DatagramFlowFrame> queueFrames_;
  Reassemblies queueFragFrames_;
};

}  // namespace quic
