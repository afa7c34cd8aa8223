/*
 * Takes one stream's frames in whatever order they arrive and hands their data out from a single
 * read position. A pushed frame first has its end checked against the final offset, then goes to
 * the offset sorter, which is given the traits functions for cutting, shrinking and joining
 * buffers. The final offset is kept beside the sorter and reading consults both, so the end can be
 * reported even when no data frame is left to carry it.
 */
#include "quic/stream_frame_sorter.h"

#include <algorithm>

#include "base/format.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/qerr/errors.h"

namespace quic {

const base::Error& ErrStreamDataEmpty() {
  return BASE_SHARED_ERROR(base::Error::New("Stream Data empty"));
}
const base::Error& ErrDuplicateStreamData() {
  return BASE_SHARED_ERROR(base::Error::New("Duplicate Stream Data"));
}
const base::Error& ErrTooManyGaps() {
  return BASE_SHARED_ERROR(base::Error::New("Too many gaps in received StreamFrame data"));
}
const base::Error& ErrStreamFrameSorterNoGap() {
  return BASE_SHARED_ERROR(base::Error::New("StreamFrameSorter BUG: no gap found"));
}
// Also the answer to a frame that reaches the largest offset: at 10 below it, 9 bytes are stored
// and 10 are refused.
const base::Error& ErrStreamFrameSorterNoEndGap() {
  return BASE_SHARED_ERROR(base::Error::New("StreamFrameSorter BUG: no end gap found"));
}

// Moves the offset with the data, so the frame's end stays put: 1000 bytes at 50 cut by 50 become
// 950 bytes at 100. The capacity does not shrink; Compact does that.
void StreamFrameTraits::CutFront(wire::StreamFrame& f, protocol::ByteCount n) {
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.Offset += n;
}

// The second argument is the length to keep, not the amount to cut.
void StreamFrameTraits::CutBack(wire::StreamFrame& f, protocol::ByteCount len) {
  f.Data.resize(len);
}

void StreamFrameTraits::Compact(wire::StreamFrame& f) {
  // A cut frame must not pin the larger buffer it came in; a pooled buffer goes back.
  if (f.Data.capacity() == f.Data.size()) return;
  base::Bytes exact(f.Data.begin(), f.Data.end());
  wire::PutBackData(std::move(f.Data));
  f.Data = std::move(exact);
}

// Offsets are not checked here: back must start exactly where front ends, or its bytes land at the
// wrong place in the stream.
void StreamFrameTraits::Append(wire::StreamFrame& front, wire::StreamFrame&& back) {
  front.Data.insert(front.Data.end(), back.Data.begin(), back.Data.end());
  wire::PutBackData(std::move(back.Data));
  back.Data = {};
}

base::Error StreamFrameSorter::CheckFinalOffset(protocol::ByteCount end, bool fin) const {
  if (finalOffset_) {
    if (fin && end != *finalOffset_) {
      return qerr::Error(qerr::StreamDataAfterTermination,
                         base::Sprintf("received inconsistent final offset (old: %d, new: %d)",
                                       *finalOffset_, end));
    }
    if (end > *finalOffset_) {
      return qerr::Error(qerr::StreamDataAfterTermination,
                         base::Sprintf("received data up to offset %d past the final offset %d",
                                       end, *finalOffset_));
    }
  } else if (fin && end < ReceivedEnd()) {
    // With bytes 100 to 149 received, a FIN at 120 is refused, while one at 150 or above passes.
    return qerr::Error(
        qerr::StreamDataAfterTermination,
        base::Sprintf("received final offset %d below data received up to %d", end, ReceivedEnd()));
  }
  return {};
}

base::Error StreamFrameSorter::Push(wire::StreamFrame&& frame) {
  const bool fin = frame.FinBit;
  if (frame.Data.empty() && !fin) return ErrStreamDataEmpty();
  const protocol::ByteCount end = frame.Offset + frame.Data.size();
  BASE_RETURN_IF_ERROR(CheckFinalOffset(end, fin));
  // A bare FIN never enters the sorter, where it could compete with data stored at the same
  // offset.
  if (frame.Data.empty()) {
    finalOffset_ = end;
    return {};
  }
  frame.FinBit = false;  // Head derives it from the final offset
  const protocol::ByteCount offset = frame.Offset;
  switch (sorter_.Push(offset, std::move(frame), &charge_)) {
    case SortResult::kStored:
      // Set only once the frame is stored or known as a duplicate, so a frame refused for its gaps
      // fixes no end.
      if (fin) finalOffset_ = end;
      return {};
    case SortResult::kDuplicate:
      if (fin) finalOffset_ = end;
      return ErrDuplicateStreamData();
    case SortResult::kNoGap:
      return ErrStreamFrameSorterNoGap();
    case SortResult::kNoEndGap:
      return ErrStreamFrameSorterNoEndGap();
    case SortResult::kTooManyGaps:
      return ErrTooManyGaps();
  }
  return {};
}

wire::StreamFrame* StreamFrameSorter::Head() {
  if (wire::StreamFrame* f = sorter_.Find(readPosition_)) {
    // Worked out on each call because the FIN may arrive after the data was stored: 100 bytes at
    // 0, then an empty FIN at 100.
    f->FinBit = finalOffset_ && readPosition_ + f->Data.size() == *finalOffset_;
    return f;
  }
  if (finalOffset_ && !finRead_ && *finalOffset_ == readPosition_) {
    finOnly_.Reset();
    finOnly_.Offset = readPosition_;
    finOnly_.FinBit = true;
    return &finOnly_;
  }
  return nullptr;
}

void StreamFrameSorter::DropBehindHoles() {
  sorter_.DropBehindHoles();
  (void)charge_.Settle(0);
}

// Goes through Head so that the FIN bit is current before the frame is taken out.
std::optional<wire::StreamFrame> StreamFrameSorter::Pop() {
  wire::StreamFrame* head = Head();
  if (head == nullptr) return std::nullopt;
  std::optional<wire::StreamFrame> out(std::in_place);
  if (head == &finOnly_) {
    *out = finOnly_;
    finRead_ = true;
    return out;
  }
  // Must come before the read position advances, as that position is the key the frame is stored
  // under.
  sorter_.Take(readPosition_, *out);
  readPosition_ += out->Data.size();
  if (out->FinBit) finRead_ = true;
  return out;
}

}  // namespace quic

namespace quic {

size_t StreamFrameSorter::HeldBytes() const {
  size_t n = 0;
  // Counts capacity rather than size, so unused room in a buffer shows up.
  sorter_.ForEach(
      [&n](protocol::ByteCount, const wire::StreamFrame& f) { n += f.Data.capacity(); });
  return n;
}

std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>> StreamFrameSorter::StoredFrames()
    const {
  std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>> out;
  sorter_.ForEach([&](protocol::ByteCount off, const wire::StreamFrame& f) {
    out.emplace_back(off, f.Data.size());
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quic
