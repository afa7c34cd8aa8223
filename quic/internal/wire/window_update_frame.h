// WINDOW_UPDATE: raise a flow-control limit; stream ID 0 means the whole connection.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class WindowUpdateFrame : public Frame {
 public:
  protocol::StreamID StreamID = 0;
  protocol::ByteCount ByteOffset = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kWindowUpdate; }
  // 1 type byte + 4 for the stream ID + 8 for the offset = 13. Both integers have a fixed width,
  // so this must change together with Write.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{13};
  }
};

// Expects `r` at the type byte, not past it. Input that ends early gives an error.
base::Result<WindowUpdateFrame> ParseWindowUpdateFrame(base::ByteReader& r,
                                                       protocol::VersionNumber version);

}  // namespace quic::wire
