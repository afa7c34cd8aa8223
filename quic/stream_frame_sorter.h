// A stream's received STREAM frames, cut to the bytes not seen before and handed out strictly
// in offset order, so each byte reaches the reader once; at most 2500 holes are tracked.
//
// End-of-stream marks are kept apart from the data: a frame's FIN becomes a mark at the
// frame's end, which survives the frame being cut or found to be a duplicate, and an empty
// FIN frame never displaces data stored at its offset (data wins over a mark there). The
// frame at the read position carries the FIN bit exactly when it ends at a mark with no data
// stored at that offset.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/offset_sorter.h"

namespace quic {

inline constexpr size_t kMaxStreamFrameSorterGaps = 2500;

struct StreamFrameTraits {
  static protocol::ByteCount Length(const wire::StreamFrame& f) { return f.Data.size(); }
  static void CutFront(wire::StreamFrame& f, protocol::ByteCount n);
  static void CutBack(wire::StreamFrame& f, protocol::ByteCount len);
  static void Compact(wire::StreamFrame& f);
};

class StreamFrameSorter {
 public:
  StreamFrameSorter() : sorter_(kMaxStreamFrameSorterGaps) {}

  // "Duplicate Stream Data" is not a failure of the stream; every other error is.
  base::Error Push(wire::StreamFrame&& frame);
  // The frame at the read position, or none. Valid until the next Push or Pop.
  wire::StreamFrame* Head();
  // That frame, removed; the read position moves past its data.
  std::optional<wire::StreamFrame> Pop();

  protocol::ByteCount ReadPosition() const { return readPosition_; }
  // Gaps, and stored frames and end marks.
  std::pair<size_t, size_t> Status() const {
    return {sorter_.Gaps().size(), sorter_.Size() + finMarks_.size()};
  }
  const std::vector<utils::ByteInterval>& Gaps() const { return sorter_.Gaps(); }
  // (offset, length) of every stored data frame, ascending, for dumps and tests.
  std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>> StoredFrames() const;

 private:
  OffsetSorter<wire::StreamFrame, StreamFrameTraits> sorter_;
  protocol::ByteCount readPosition_ = 0;
  std::set<protocol::ByteCount> finMarks_;
  wire::StreamFrame finOnly_;  // what Head shows for a mark with no data at the read position
};

const base::Error& ErrStreamDataEmpty();
const base::Error& ErrDuplicateStreamData();
const base::Error& ErrTooManyGaps();
const base::Error& ErrStreamFrameSorterNoGap();
const base::Error& ErrStreamFrameSorterNoEndGap();

}  // namespace quic
