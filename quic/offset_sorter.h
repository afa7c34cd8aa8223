// Orders pieces of a byte sequence received out of order, duplicated and overlapping: every
// piece is cut down to the bytes not received before and stored under its offset, and the
// holes still missing are kept as a sorted list of gaps. Stream frames and datagram fragments
// share it; each supplies how to measure and cut its pieces.
//
// The stored pieces of a received block follow each other from the block's start to its end,
// and reading moves from one stored piece's end to the next. A piece that covers whole
// received blocks replaces every piece stored in them. The map nodes of taken and dropped
// pieces are kept for the next pieces: a flow in steady order stores and takes one piece per
// packet, and a fresh node each time was an allocation per packet.
//
// Pieces shorter than Traits::kJoinBelow that arrive behind a hole (with bytes missing before
// them) are joined to a short stored neighbour they touch, or stored in an exact-size copy, so
// what waits behind a hole costs about its length however finely the peer cut it: a run of
// one-byte pieces, each in a buffer for a whole packet, would otherwise cost that buffer per
// byte. Not locked: one owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/interval_list.h"
#include "quic/shared_budget.h"

namespace quic {

enum class SortResult {
  kStored,
  kDuplicate,    // every byte was already there
  kNoGap,        // internal inconsistency of the gap list
  kNoEndGap,     // same; also a piece reaching past the last representable offset
  kTooManyGaps,  // the gap list changed, the piece was not stored (own or shared limit)
};

// Holes that several sorters track together, bounded as one: every stream of a session can be
// filled behind holes up to its own limit, so with many streams only a shared bound keeps the
// sum small. Any thread may charge and release.
using SharedGapBudget = SharedBudget;

// One sorter's share of a SharedGapBudget: the holes it has charged so far. Guarded by
// whatever guards the sorter.
class GapCharge {
 public:
  explicit GapCharge(std::shared_ptr<SharedGapBudget> budget) : budget_(std::move(budget)) {}
  GapCharge(const GapCharge&) = delete;
  GapCharge& operator=(const GapCharge&) = delete;
  ~GapCharge() { Settle(0); }
  // Brings the charge to `holes`; false, with the charge unchanged, when the budget has not
  // that many left.
  bool Settle(size_t holes) {
    // The common case, data in order, leaves the shared count untouched.
    if (!budget_ || holes == charged_) return true;
    if (holes > charged_) {
      if (!budget_->TryCharge(holes - charged_)) return false;
    } else {
      budget_->Release(charged_ - holes);
    }
    charged_ = holes;
    return true;
  }
  size_t Charged() const { return charged_; }

 private:
  std::shared_ptr<SharedGapBudget> budget_;
  size_t charged_ = 0;
};

// Traits, for a piece type P:
//   static protocol::ByteCount Length(const P&);
//   static void CutFront(P&, protocol::ByteCount n);    // drop the first n bytes, offset += n
//   static void CutBack(P&, protocol::ByteCount len);   // keep the first len bytes
//   static void Compact(P&);                            // after a cut: own an exact-size copy
//   static constexpr ByteCount kJoinBelow;              // optional; absent or 0: never joined
// and, when it is not 0:
//   static void Append(P& front, P&& back);             // front's bytes, then back's
template <typename Traits>
constexpr protocol::ByteCount OffsetSorterJoinBelow() {
  if constexpr (requires { Traits::kJoinBelow; }) {
    return Traits::kJoinBelow;
  } else {
    return 0;
  }
}

template <typename P, typename Traits>
class OffsetSorter {
 public:
  using ByteCount = protocol::ByteCount;
  using Gap = utils::ByteInterval;  // bytes from Start up to, not including, End
  static constexpr ByteCount kLastOffset = std::numeric_limits<ByteCount>::max();
  static constexpr ByteCount kJoinBelow = OffsetSorterJoinBelow<Traits>();

  // maxGaps 0: no limit.
  explicit OffsetSorter(size_t maxGaps) : maxGaps_(maxGaps) { gaps_.push_back(Gap{0, kLastOffset}); }

  // Stores `piece`, which starts at `offset`, unless it brings nothing new. With `charge`, the
  // holes behind received data (every gap but the last, open-ended one) are charged to it.
  SortResult Push(ByteCount offset, P&& piece, GapCharge* charge = nullptr) {
    ByteCount len = Traits::Length(piece);
    bool cut = false;
    if (auto it = pieces_.find(offset); it != pieces_.end()) {
      const ByteCount stored = Traits::Length(it->second);
      if (len <= stored) return SortResult::kDuplicate;
      Traits::CutFront(piece, stored);
      offset += stored;
      len -= stored;
      cut = true;
    }
    ByteCount start = offset;
    ByteCount end = offset + len;
    if (end < start) return SortResult::kNoEndGap;

    // The first gap the piece reaches into; gaps wholly before it are passed over.
    auto fit = std::lower_bound(gaps_.begin(), gaps_.end(), start,
                                [](const Gap& g, ByteCount v) { return g.End < v; });
    if (fit == gaps_.end()) return SortResult::kNoGap;
    if (fit->Start >= end) return SortResult::kDuplicate;
    const size_t f = static_cast<size_t>(fit - gaps_.begin());
    if (start < gaps_[f].Start) {
      const ByteCount n = gaps_[f].Start - start;
      Traits::CutFront(piece, n);
      start += n;
      cut = true;
    }

    // The gap the piece ends in: walk across every received block the piece covers whole.
    size_t e = f;
    bool endGapCovered = false;  // the piece ends exactly at the end gap's End
    while (end >= gaps_[e].End) {
      if (e + 1 == gaps_.size()) return SortResult::kNoEndGap;
      if (gaps_[e + 1].Start >= end) {
        endGapCovered = e != f;
        break;
      }
      ++e;
    }
    for (size_t k = f; k < e; ++k) DropBlock(gaps_[k].End, gaps_[k + 1].Start);

    if (end > gaps_[e].End) {
      Traits::CutBack(piece, gaps_[e].End - start);
      end = gaps_[e].End;
      cut = true;
    }

    const Gap found = gaps_[f];
    const Gap endGap = gaps_[e];
    bool removeFound = false;
    if (start == found.Start) {
      removeFound = end >= found.End;
      if (end < endGap.End) gaps_[e].Start = end;
    } else if (end == endGap.End) {
      gaps_[f].End = start;
    } else if (f == e) {
      gaps_[f].End = start;
      gaps_.insert(gaps_.begin() + static_cast<std::ptrdiff_t>(f) + 1, Gap{end, found.End});
    } else {
      gaps_[f].End = start;
      gaps_[e].Start = end;
    }
    // Gaps the piece covered: those between the found and the end gap, and the end gap itself
    // when the piece runs exactly to its End.
    const size_t eraseTo = e + (endGapCovered ? 1 : 0);
    if (eraseTo > f + 1) {
      gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(f) + 1,
                  gaps_.begin() + static_cast<std::ptrdiff_t>(eraseTo));
    }
    if (removeFound) gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(f));

    if (maxGaps_ != 0 && gaps_.size() > maxGaps_) return SortResult::kTooManyGaps;
    if (charge != nullptr && !charge->Settle(gaps_.size() - 1)) return SortResult::kTooManyGaps;
    if constexpr (kJoinBelow != 0) {
      if (end - start < kJoinBelow && gaps_.front().Start < start) {
        StoreShort(start, end, std::move(piece));
        return SortResult::kStored;
      }
    }
    if (cut) Traits::Compact(piece);
    Store(start, std::move(piece));
    return SortResult::kStored;
  }

  // Every byte from 0 up to `len` is in, and none beyond it.
  bool CompleteUpTo(ByteCount len) const { return gaps_.front().Start == len; }

  P* Find(ByteCount offset) {
    auto it = pieces_.find(offset);
    return it == pieces_.end() ? nullptr : &it->second;
  }
  bool Take(ByteCount offset, P& out) {
    auto it = pieces_.find(offset);
    if (it == pieces_.end()) return false;
    if constexpr (kJoinBelow != 0) Unindex(offset, Traits::Length(it->second));
    out = std::move(it->second);
    Recycle(it);
    return true;
  }
  void Clear() {
    pieces_.clear();
    shortEnds_.clear();
  }
  // Drops every piece behind the first hole and forgets the holes, as if nothing past the
  // bytes received in order had come: for a reader that can never reach those pieces.
  void DropBehindHoles() {
    const ByteCount inOrderEnd = gaps_.front().Start;
    for (auto it = pieces_.begin(); it != pieces_.end();) {
      auto next = std::next(it);
      if (it->first >= inOrderEnd) {
        if constexpr (kJoinBelow != 0) Unindex(it->first, Traits::Length(it->second));
        Recycle(it);
      }
      it = next;
    }
    gaps_.assign(1, Gap{inOrderEnd, kLastOffset});
  }

  size_t Size() const { return pieces_.size(); }
  const std::vector<Gap>& Gaps() const { return gaps_; }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [offset, piece] : pieces_) fn(offset, piece);
  }

 private:
  using Map = std::unordered_map<ByteCount, P>;
  // Idle nodes kept at most: enough for a reordering burst, small next to the pieces stored.
  static constexpr size_t kSpareNodes = 64;

  // Drops the pieces stored from `from` on, one after the other, up to `to`.
  void DropBlock(ByteCount from, ByteCount to) {
    while (from < to) {
      auto it = pieces_.find(from);
      if (it == pieces_.end()) return;
      const ByteCount len = Traits::Length(it->second);
      if constexpr (kJoinBelow != 0) Unindex(from, len);
      Recycle(it);
      if (len == 0) return;
      from += len;
    }
  }

  // A short piece [start, end) behind a hole: joined to the short piece that ends at start,
  // or to the short piece that begins at end, or else kept in an exact-size copy.
  void StoreShort(ByteCount start, ByteCount end, P&& piece) {
    if (auto e = shortEnds_.find(start); e != shortEnds_.end()) {
      const ByteCount frontStart = e->second;
      shortEnds_.erase(e);
      auto front = pieces_.find(frontStart);
      if (front != pieces_.end() && frontStart + Traits::Length(front->second) == start) {
        Traits::Append(front->second, std::move(piece));
        if (auto back = pieces_.find(end); back != pieces_.end() &&
                                           Traits::Length(back->second) < kJoinBelow &&
                                           Traits::Length(front->second) < kJoinBelow) {
          const ByteCount backLen = Traits::Length(back->second);
          Unindex(end, backLen);
          Traits::Append(front->second, std::move(back->second));
          Recycle(back);
          end += backLen;
        }
        Index(frontStart, end);
        return;
      }
    }
    if (auto back = pieces_.find(end);
        back != pieces_.end() && Traits::Length(back->second) < kJoinBelow) {
      const ByteCount backLen = Traits::Length(back->second);
      Unindex(end, backLen);
      Traits::Compact(piece);
      Traits::Append(piece, std::move(back->second));
      Recycle(back);
      end += backLen;
    } else {
      Traits::Compact(piece);
    }
    Store(start, std::move(piece));
    Index(start, end);
  }
  // Short pieces are found by their end, to join what arrives right after them.
  void Index(ByteCount start, ByteCount end) {
    if (end - start < kJoinBelow) shortEnds_[end] = start;
  }
  void Unindex(ByteCount start, ByteCount len) {
    if (len >= kJoinBelow || shortEnds_.empty()) return;
    if (auto e = shortEnds_.find(start + len); e != shortEnds_.end() && e->second == start) {
      shortEnds_.erase(e);
    }
  }

  void Recycle(typename Map::iterator it) {
    typename Map::node_type node = pieces_.extract(it);
    if (spare_.size() >= kSpareNodes) return;
    node.mapped() = P{};  // a kept node must not pin the piece's bytes
    spare_.push_back(std::move(node));
  }
  void Store(ByteCount offset, P&& piece) {
    if (auto it = pieces_.find(offset); it != pieces_.end()) {
      it->second = std::move(piece);
      return;
    }
    if (spare_.empty()) {
      pieces_.emplace(offset, std::move(piece));
      return;
    }
    typename Map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = offset;
    node.mapped() = std::move(piece);
    pieces_.insert(std::move(node));
  }

  size_t maxGaps_;
  Map pieces_;
  std::vector<typename Map::node_type> spare_;
  std::vector<Gap> gaps_;  // ascending, disjoint
  // End -> start of the stored pieces shorter than kJoinBelow behind a hole.
  std::unordered_map<ByteCount, ByteCount> shortEnds_;
};

}  // namespace quic
