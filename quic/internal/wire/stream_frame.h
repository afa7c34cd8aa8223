// STREAM: a slice of one stream's bytes at an offset, optionally ending the stream.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class StreamFrame : public Frame {
 public:
  protocol::StreamID StreamID = 0;
  bool FinBit = false;
  // Without it the data runs to the end of the packet.
  bool DataLenPresent = false;
  protocol::ByteCount Offset = 0;
  base::Bytes Data;
  // Set only on frames made by the frame pool (frame_pool.h).
  bool fromPool = false;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kStream; }
  // Everything but the data: the framer adds the data length itself.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;
  protocol::ByteCount DataLen() const { return Data.size(); }

  // Every field back to its zero value; the data buffer keeps its capacity.
  void Reset();
};

// Consumes one STREAM frame; the frame owns a fresh copy of its data.
base::Result<StreamFrame> ParseStreamFrame(base::ByteReader& r, protocol::VersionNumber version);
// Same, into `out`, reusing its data buffer (so a pooled frame parses without allocating).
// `out` keeps fromPool; its other fields are replaced, also on error.
base::Error ParseStreamFrameInto(base::ByteReader& r, protocol::VersionNumber version,
                                 StreamFrame& out);

}  // namespace quic::wire
