// CLOSE_PATH: the final acknowledgement state of a path being closed, in the ACK frame's
// range encoding without delay or timestamps.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class ClosePathFrame : public Frame {
 public:
  protocol::PathID PathID = 0;
  protocol::PacketNumber LargestAcked = 0;
  protocol::PacketNumber LowestAcked = 0;
  std::vector<AckRange> AckRanges;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kClosePath; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;

  bool HasMissingRanges() const { return !AckRanges.empty(); }
  bool AcksPacket(protocol::PacketNumber pn) const;
};

// A parse either gives a frame, or an error with or without the frame decoded so far.
struct ClosePathParse {
  std::optional<ClosePathFrame> frame;
  base::Error error;
};

// Consumes one CLOSE_PATH frame. A range error (text kInvalidAckRangesText) comes with the
// frame as far as it was decoded, and the whole fixed layout of the frame is consumed even
// then, so none of its bytes is taken for a further frame. A read that runs out of data
// gives the end-of-data error and no frame.
ClosePathParse ParseClosePathFrame(base::ByteReader& r, protocol::VersionNumber version);

// True for the one parse error a receiver may skip past.
bool IsClosePathRangesError(const base::Error& e);

}  // namespace quic::wire
