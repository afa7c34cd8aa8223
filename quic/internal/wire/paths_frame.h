// PATHS: the sender's view of every path with a round-trip time (which also carries the
// path's health).
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class PathsFrame : public Frame {
 public:
  uint8_t MaxNumPaths = 0;
  uint8_t NumPaths = 0;
  std::vector<protocol::PathID> PathIDs;
  // One per path ID; whole microseconds travel.
  std::vector<base::Duration> RemoteRTTs;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kPaths; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{3 + 3 * static_cast<protocol::ByteCount>(NumPaths)};
  }
};

base::Result<PathsFrame> ParsePathsFrame(base::ByteReader& r, protocol::VersionNumber version);

}  // namespace quic::wire
