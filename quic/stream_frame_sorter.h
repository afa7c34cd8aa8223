// A stream's received STREAM frames, cut to the bytes not seen before and handed out strictly
// in offset order, so each byte reaches the reader once; at most 2500 holes are tracked, and
// a sorter given a session's shared budget also charges its holes to that budget.
//
// The end of the stream is kept apart from the data: a frame's FIN fixes the final offset at
// the frame's end, which survives the frame being cut or found to be a duplicate. A stream has
// one final offset: a FIN at another offset, a FIN below data already received and data past
// the final offset are protocol errors (StreamDataAfterTermination). The frame at the read
// position carries the FIN bit exactly when it ends at the final offset.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/offset_sorter.h"

namespace quic {

inline constexpr size_t kMaxStreamFrameSorterGaps = 2500;
// Holes all the streams of one session may track together. Each costs about 200 bytes with the
// one-byte frame a peer can park behind it (what waits behind holes beyond that is data, which
// connection flow control bounds), so this is about 8 MB: what the 16 peer streams a client
// holds could park at their own limit, for all the streams of the session together however
// many the client opens. An honest peer's holes are frames still missing between frames received, all
// within the connection window: with packet-sized frames at most one per 2.8 KB of the largest
// window (24 MiB), about 9,000.
inline constexpr size_t kMaxSessionSorterGaps = 16 * kMaxStreamFrameSorterGaps;

struct StreamFrameTraits {
  // Below a kilobyte a frame's packet-sized buffer is mostly empty; joined runs of short
  // frames grow to at least this before a new one starts.
  static constexpr protocol::ByteCount kJoinBelow = 1024;
  static protocol::ByteCount Length(const wire::StreamFrame& f) { return f.Data.size(); }
  static void CutFront(wire::StreamFrame& f, protocol::ByteCount n);
  static void CutBack(wire::StreamFrame& f, protocol::ByteCount len);
  static void Compact(wire::StreamFrame& f);
  static void Append(wire::StreamFrame& front, wire::StreamFrame&& back);
};

class StreamFrameSorter {
 public:
  StreamFrameSorter() : StreamFrameSorter(nullptr) {}
  // Past the shared budget a frame is refused as past the sorter's own limit.
  explicit StreamFrameSorter(std::shared_ptr<SharedGapBudget> budget)
      : sorter_(kMaxStreamFrameSorterGaps), charge_(std::move(budget)) {}

  // "Duplicate Stream Data" is not a failure of the stream; every other error is.
  base::Error Push(wire::StreamFrame&& frame);
  // The frame at the read position, or none. Valid until the next Push or Pop.
  wire::StreamFrame* Head();
  // That frame, removed; the read position moves past its data.
  std::optional<wire::StreamFrame> Pop();
  // Drops what waits behind a hole and gives back its charge: for a stream no frame can reach
  // any more, or whose reader reads no more.
  void DropBehindHoles();
  // Holes charged to the shared budget.
  size_t ChargedGaps() const { return charge_.Charged(); }

  protocol::ByteCount ReadPosition() const { return readPosition_; }
  // Gaps, and stored frames and the end mark not yet read.
  std::pair<size_t, size_t> Status() const {
    return {sorter_.Gaps().size(), sorter_.Size() + (finalOffset_ && !finRead_ ? 1 : 0)};
  }
  const std::vector<utils::ByteInterval>& Gaps() const { return sorter_.Gaps(); }
  // Bytes of buffer the stored data frames hold, for tests and benchmarks.
  size_t HeldBytes() const;
  // (offset, length) of every stored data frame, ascending, for dumps and tests.
  std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>> StoredFrames() const;

 private:
  OffsetSorter<wire::StreamFrame, StreamFrameTraits> sorter_;
  GapCharge charge_;
  // The end of the data received so far (every byte from here on is missing).
  protocol::ByteCount ReceivedEnd() const { return sorter_.Gaps().back().Start; }
  base::Error CheckFinalOffset(protocol::ByteCount end, bool fin) const;

  protocol::ByteCount readPosition_ = 0;
  std::optional<protocol::ByteCount> finalOffset_;
  bool finRead_ = false;       // the reader has been handed the end
  wire::StreamFrame finOnly_;  // what Head shows for a mark with no data at the read position
};

const base::Error& ErrStreamDataEmpty();
const base::Error& ErrDuplicateStreamData();
const base::Error& ErrTooManyGaps();
const base::Error& ErrStreamFrameSorterNoGap();
const base::Error& ErrStreamFrameSorterNoEndGap();

}  // namespace quic
