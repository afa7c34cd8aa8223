#include "quic/stream_frame_sorter.h"

#include <algorithm>

namespace quic {

const base::Error& ErrStreamDataEmpty() {
  static const base::Error e = base::Error::New("Stream Data empty");
  return e;
}
const base::Error& ErrDuplicateStreamData() {
  static const base::Error e = base::Error::New("Duplicate Stream Data");
  return e;
}
const base::Error& ErrTooManyGaps() {
  static const base::Error e = base::Error::New("Too many gaps in received StreamFrame data");
  return e;
}
const base::Error& ErrStreamFrameSorterNoGap() {
  static const base::Error e = base::Error::New("StreamFrameSorter BUG: no gap found");
  return e;
}
const base::Error& ErrStreamFrameSorterNoEndGap() {
  static const base::Error e = base::Error::New("StreamFrameSorter BUG: no end gap found");
  return e;
}

void StreamFrameTraits::CutFront(wire::StreamFrame& f, protocol::ByteCount n) {
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.Offset += n;
}

void StreamFrameTraits::CutBack(wire::StreamFrame& f, protocol::ByteCount len) {
  f.Data.resize(len);
}

void StreamFrameTraits::Compact(wire::StreamFrame& f) {
  // A cut frame must not pin the larger buffer it came in.
  if (f.Data.capacity() != f.Data.size()) f.Data = base::Bytes(f.Data.begin(), f.Data.end());
}

base::Error StreamFrameSorter::Push(wire::StreamFrame&& frame) {
  if (frame.Data.empty()) {
    if (!frame.FinBit) return ErrStreamDataEmpty();
    finMarks_.insert(frame.Offset);
    return {};
  }
  const protocol::ByteCount finAt = frame.Offset + frame.Data.size();
  const bool fin = frame.FinBit;
  frame.FinBit = false;  // Head derives it from the marks
  const protocol::ByteCount offset = frame.Offset;
  switch (sorter_.Push(offset, std::move(frame))) {
    case SortResult::kStored:
      if (fin) finMarks_.insert(finAt);
      return {};
    case SortResult::kDuplicate:
      if (fin) finMarks_.insert(finAt);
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
    // A mark where data is stored is no end: the data wins, as it does when it comes later.
    const protocol::ByteCount end = readPosition_ + f->Data.size();
    f->FinBit = !finMarks_.empty() && finMarks_.count(end) != 0 && sorter_.Find(end) == nullptr;
    return f;
  }
  if (!finMarks_.empty() && finMarks_.count(readPosition_) != 0) {
    finOnly_.Reset();
    finOnly_.Offset = readPosition_;
    finOnly_.FinBit = true;
    return &finOnly_;
  }
  return nullptr;
}

std::optional<wire::StreamFrame> StreamFrameSorter::Pop() {
  wire::StreamFrame* head = Head();
  if (head == nullptr) return std::nullopt;
  std::optional<wire::StreamFrame> out(std::in_place);
  if (head == &finOnly_) {
    *out = finOnly_;
    finMarks_.erase(readPosition_);
    return out;
  }
  sorter_.Take(readPosition_, *out);
  readPosition_ += out->Data.size();
  // Marks the reader has passed can no longer end the stream.
  finMarks_.erase(finMarks_.begin(), finMarks_.lower_bound(readPosition_));
  return out;
}

}  // namespace quic

namespace quic {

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
