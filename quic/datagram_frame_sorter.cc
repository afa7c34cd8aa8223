/*
 * Rebuilds fragmented datagram messages and holds whole ones until they are popped. The sorter's
 * Push refuses finished numbers, starts the expiry window and sends a fragment to the reassembly
 * for its number, a whole message to queueFrames_. Pop hands a message out once and marks its
 * number done, until DropExpired forgets it. Bytes held by fragments are counted in heldBytes_ and
 * charged to the session budget, and the two must change together wherever pieces are stored or
 * dropped.
 */
#include "quic/datagram_frame_sorter.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "quic/byte_pools.h"

namespace quic {

using protocol::ByteCount;

const base::Error& ErrDuplicateDatagramData() {
  return BASE_SHARED_ERROR(base::Error::New("duplicate datagram data"));
}

const base::Error& ErrDatagramPieceRefused() {
  return BASE_SHARED_ERROR(base::Error::New("datagram piece over the reassembly bounds"));
}

// Moves the offset along with the data so the remaining bytes keep their place in the message:
// cutting 20 bytes from a piece at 1300 leaves one at 1320. DataRealLength is cleared because it
// described the uncut buffer.
void FragmentTraits::CutFront(wire::DatagramFlowFrame& f, ByteCount n) {
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.FragOffset += n;
  f.DataRealLength = 0;
}

void FragmentTraits::CutBack(wire::DatagramFlowFrame& f, ByteCount len) {
  f.Data.resize(len);
  f.DataRealLength = 0;
}

void DatagramFlowFrameReassembly::Push(wire::DatagramFlowFrame&& frame) {
  if (!frame.FragPresent && frame.FragOffset == 0) {
    LOG_ERROR("DatagramFlowFrameReassembly BUG: frame is not fragment");
    return;
  }
  // A piece without the fragment flag but with an offset is the last one, and its end is the
  // message length: offset 2600 with 400 bytes gives 3000. Zero means the length is not known yet;
  // the first value stays, and a last piece that disagrees is ignored.
  if (!frame.FragPresent) {
    const ByteCount total = frame.FragOffset + frame.DataLen();
    if (totalLen_ == 0) {
      totalLen_ = total;
    } else if (totalLen_ != total) {
      LOG_ERROR("DatagramFlow %d SeqNum %d total length %d mismatch already length %d",
                frame.FlowID, frame.SeqNum, total, totalLen_);
      return;
    }
  }
  // Copied out beforehand because the same call gives the frame away.
  const ByteCount offset = frame.FragOffset;
  switch (pieces_.Push(offset, std::move(frame))) {
    case SortResult::kNoGap:
      LOG_ERROR("DatagramFlowFrameReassembly BUG: no gap found");
      break;
    case SortResult::kNoEndGap:
      LOG_ERROR("DatagramFlowFrameReassembly BUG: no end gap found");
      break;
    default:  // stored, or a duplicate, which is ignored
      break;
  }
}

std::optional<wire::DatagramFlowFrame> DatagramFlowFrameReassembly::Pop() {
  wire::DatagramFlowFrame* first = pieces_.Find(0);
  if (first == nullptr) return std::nullopt;
  // A first piece that alone spans the length, such as 1400 bytes when the last piece ends at
  // 1400, is taken out as it is, without a pooled buffer.
  if (first->DataLen() == totalLen_) {
    if (first->FragPresent || first->FragOffset != 0) {
      LOG_ERROR("FlowID %d SeqNum %d maybe not fragment frame, but with frag present, offset %v",
                first->FlowID, first->SeqNum, first->FragOffset);
    }
    wire::DatagramFlowFrame out;
    pieces_.Take(0, out);
    return out;
  }
  // Complete once the last piece fixed the length and no gap is left below it. A piece that
  // runs past that length (a peer that contradicts itself) never completes the message.
  if (totalLen_ == 0 || !pieces_.CompleteUpTo(totalLen_)) return std::nullopt;
  ByteCount pos = 0;
  wire::DatagramFlowFrame msg;
  msg.SeqNum = seqNum_;
  msg.DataLenPresent = true;
  msg.FragPresent = true;
  // The pooled buffer may be larger than the message, for example 4096 bytes for 3000, so the true
  // length is recorded separately.
  msg.DataRealLength = totalLen_;
  msg.Data = AllocBuffer(static_cast<int32_t>(totalLen_));
  // Each piece must start where the previous one ended: 0, 1300, 2600 for a 3000-byte message. The
  // size check keeps the copy from reading past a piece's buffer.
  while (pos < totalLen_) {
    const wire::DatagramFlowFrame* p = pieces_.Find(pos);
    if (p == nullptr || p->Data.size() < p->DataLen()) {
      LOG_ERROR("ReassembleDatagramFlow BUG: check reassemble failed");
      FreeBuffer(std::move(msg.Data));
      return std::nullopt;
    }
    std::memcpy(msg.Data.data() + pos, p->Data.data(), p->DataLen());
    pos += p->DataLen();
  }
  return msg;
}

size_t DatagramFlowFrameReassembly::HeldBytes() const {
  size_t n = 0;
  pieces_.ForEach([&n](ByteCount, const wire::DatagramFlowFrame& f) {
    // Counts capacity rather than size, since that is the memory really held, and adds a fixed
    // cost so that tiny pieces are not nearly free.
    n += f.Data.capacity() + kDatagramHeldOverhead;
  });
  return n;
}

DatagramFlowFrameSorter::~DatagramFlowFrameSorter() {
  // The budget outlives this flow, so whatever is still charged goes back here.
  if (session_) session_->Release(heldBytes_);
}

bool DatagramFlowFrameSorter::DropOldestReassembly(uint32_t keep) {
  // The count is fixed up front because `keep` is put back at the end and would otherwise be met
  // again for ever. With 5 (already gone), 7 (keep) and 8 queued, 5 is discarded, 7 moves back and
  // 8 is dropped.
  for (size_t tries = reassemblyOrder_.size(); tries > 0; --tries) {
    const uint32_t seq = reassemblyOrder_.front();
    reassemblyOrder_.pop_front();
    auto it = queueFragFrames_.find(seq);
    if (it == queueFragFrames_.end()) continue;
    if (seq == keep) {
      reassemblyOrder_.push_back(seq);
      continue;
    }
    DropReassembly(it);
    ++boundDrops_;
    return true;
  }
  return false;
}

void DatagramFlowFrameSorter::DropReassembly(Reassemblies::iterator it) {
  // Must be measured before the erase. Bound drops are counted by the callers, since expiry comes
  // through here too.
  const size_t held = it->second.HeldBytes();
  heldBytes_ -= held;
  if (session_) session_->Release(held);
  queueFragFrames_.erase(it);
}

base::Error DatagramFlowFrameSorter::Push(wire::DatagramFlowFrame&& frame, base::Time now) {
  const uint32_t s = frame.SeqNum;
  if (IsReassembleDone(s)) return ErrDuplicateDatagramData();
  // Leaves an existing entry alone, so later pieces do not extend the window.
  reassembleExpireTime_.try_emplace(s, now + kReassembleExpiry);
  if (frame.FragPresent || frame.FragOffset != 0) {
    // Charged in full before it is stored; what the store did not keep is given back after.
    const size_t cost = frame.Data.capacity() + kDatagramHeldOverhead;
    // The inner min stops the unsigned subtraction from wrapping: at or over the limit the room is
    // 0.
    auto fits = [&] { return cost <= reassemblyLimit_ - std::min(heldBytes_, reassemblyLimit_); };
    while (!fits() && DropOldestReassembly(s)) {
    }
    // After the flow's own limit comes the session budget, where room is made only by dropping
    // this flow's messages. A piece refused here has not been charged.
    bool charged = fits();
    while (charged && session_ && !session_->TryCharge(cost)) charged = DropOldestReassembly(s);
    if (!charged) {
      ++boundDrops_;
      return ErrDatagramPieceRefused();
    }
    auto [it, fresh] = queueFragFrames_.try_emplace(s, s);
    if (fresh) reassemblyOrder_.push_back(s);
    const size_t before = it->second.HeldBytes();
    it->second.Push(std::move(frame));
    const size_t after = it->second.HeldBytes();
    heldBytes_ = heldBytes_ - before + after;
    // The store really grew by after - before, so the rest of the charge is returned. For a
    // repeated piece after equals before and the full cost goes back. Adding before and cost first
    // keeps the unsigned sum from going below zero.
    if (session_) session_->Release(before + cost - after);
    if (it->second.Pieces() > kMaxDatagramPieces) {
      // No real sender cuts a message this finely: drop it and refuse the rest of it.
      DropReassembly(it);
      // Marks the number done although nothing was delivered, so later pieces are answered as
      // duplicates instead of starting a new reassembly.
      SetReassembleDone(s);
      ++boundDrops_;
      return ErrDatagramPieceRefused();
    }
    return {};
  }
  // A second copy arriving before the first is popped replaces it.
  queueFrames_.insert_or_assign(s, std::move(frame));
  return {};
}

std::optional<wire::DatagramFlowFrame> DatagramFlowFrameSorter::Pop(uint32_t seqNum) {
  if (auto it = queueFrames_.find(seqNum); it != queueFrames_.end()) {
    wire::DatagramFlowFrame f = std::move(it->second);
    queueFrames_.erase(it);
    SetReassembleDone(seqNum);
    return f;
  }
  auto it = queueFragFrames_.find(seqNum);
  if (it == queueFragFrames_.end()) return std::nullopt;
  // Measured first: a message that is its first piece leaves the reassembly with it.
  const size_t held = it->second.HeldBytes();
  auto msg = it->second.Pop();
  if (!msg) return std::nullopt;
  SetReassembleDone(seqNum);
  // DropReassembly would not do here: it measures again, after the first piece may have left, and
  // would give back too little.
  heldBytes_ -= held;
  if (session_) session_->Release(held);
  queueFragFrames_.erase(it);
  return msg;
}

void DatagramFlowFrameSorter::DropExpired(base::Time now) {
  for (auto it = reassembleExpireTime_.begin(); it != reassembleExpireTime_.end();) {
    // The deadline itself counts as expired: a window opened at t0 survives at 1999 ms and ends at
    // 2000 ms.
    if (now.Before(it->second)) {
      ++it;
      continue;
    }
    const uint32_t s = it->first;
    queueFrames_.erase(s);
    if (auto r = queueFragFrames_.find(s); r != queueFragFrames_.end()) DropReassembly(r);
    // Forgotten together with the expiry entry, so the number can carry a new message.
    isReassembleDone_.erase(s);
    it = reassembleExpireTime_.erase(it);
  }
  // Completed messages leave their numbers in the order list; without this pruning it would keep
  // growing while no bound forces a drop.
  std::erase_if(reassemblyOrder_,
                [this](uint32_t seq) { return queueFragFrames_.count(seq) == 0; });
}

DatagramFlowFrameSorter::Counts DatagramFlowFrameSorter::Stats() const {
  // The first count includes numbers already delivered, which stay until their window passes.
  return {reassembleExpireTime_.size(), queueFrames_.size(), queueFragFrames_.size()};
}

size_t DatagramFlowFrameSorter::HeldPieces() const {
  size_t n = 0;
  for (const auto& [s, r] : queueFragFrames_) n += r.Pieces();
  return n;
}

}  // namespace quic
