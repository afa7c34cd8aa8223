// The multipath PING: a numbered probe (code 1) or its echo (code 2, same SeqID).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

inline constexpr uint16_t kPingRequest = 1;
inline constexpr uint16_t kPingReply = 2;

class PingFrame : public Frame {
 public:
  uint16_t Code = 0;
  uint16_t SeqID = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kPing; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{5};
  }
};

base::Result<PingFrame> ParsePingFrame(base::ByteReader& r, protocol::VersionNumber version);

}  // namespace quic::wire
