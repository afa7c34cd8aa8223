// GOAWAY: announce that no new streams will be accepted.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

class GoawayFrame : public Frame {
 public:
  qerr::ErrorCode ErrorCode = 0;
  protocol::StreamID LastGoodStream = 0;
  std::string ReasonPhrase;

  // Refuses a reason over 65535 bytes after appending the fields before its length.
  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kGoaway; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{11 + ReasonPhrase.size()};
  }
};

// A reason longer than PacketSizeLimit is QuicError InvalidGoawayData.
base::Result<GoawayFrame> ParseGoawayFrame(base::ByteReader& r, protocol::VersionNumber version);

}  // namespace quic::wire
