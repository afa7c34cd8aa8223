// The interface every frame record implements.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

class Frame {
 public:
  virtual ~Frame() = default;
  // Which frame this is, so callers switch on it instead of probing the class.
  virtual FrameKind Kind() const = 0;
  // Appends the frame in the wire form of `version`. On error the bytes already appended stay.
  virtual base::Error Write(base::Bytes& b, protocol::VersionNumber version) = 0;
  // The frame's length on the wire (for STREAM, without its data).
  virtual base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const = 0;
};

}  // namespace quic::wire
