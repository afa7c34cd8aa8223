// RST_STREAM: abort a stream, giving its final size.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class RstStreamFrame : public Frame {
 public:
  protocol::StreamID StreamID = 0;
  uint32_t ErrorCode = 0;
  // The final size of the stream. On the wire it comes before the error code.
  protocol::ByteCount ByteOffset = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kRstStream; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{17};
  }
};

base::Result<RstStreamFrame> ParseRstStreamFrame(base::ByteReader& r,
                                                 protocol::VersionNumber version);

}  // namespace quic::wire
