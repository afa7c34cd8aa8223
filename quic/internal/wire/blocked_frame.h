// BLOCKED: the sender is limited by flow control; stream ID 0 means the whole connection.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class BlockedFrame : public Frame {
 public:
  protocol::StreamID StreamID = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kBlocked; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{5};
  }
};

base::Result<BlockedFrame> ParseBlockedFrame(base::ByteReader& r, protocol::VersionNumber version);

}  // namespace quic::wire
