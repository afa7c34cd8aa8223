// CONNECTION_CLOSE: end the connection with a code and a reason.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

class ConnectionCloseFrame : public Frame {
 public:
  qerr::ErrorCode ErrorCode = 0;
  std::string ReasonPhrase;

  // Refuses a reason over 65535 bytes after appending the type and the code.
  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kConnectionClose; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{7 + ReasonPhrase.size()};
  }
};

// A reason longer than PacketSizeLimit is QuicError InvalidConnectionCloseData.
base::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(base::ByteReader& r,
                                                             protocol::VersionNumber version);

}  // namespace quic::wire
