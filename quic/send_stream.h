// The stream framer's view of one stream's write side. Called on the session's event loop
// while the streams map is locked; each call takes the stream's own lock.
#pragma once

#include <utility>

#include "base/bytes.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual protocol::StreamID StreamID() const = 0;
  // Bytes ready for `path`, and whether the stream must stay in the active queue even when
  // nothing is ready (only redundant streams say so).
  virtual std::pair<protocol::ByteCount, bool> LenOfDataForWriting(
      protocol::PathID path, protocol::PacketNumber largestAcked) = 0;
  // At most maxLen bytes for a frame at frameOffset into `out` (its old contents are
  // replaced, its buffer may be swapped for the stream's); false when there are none.
  virtual bool GetDataForWriting(protocol::PathID path, protocol::ByteCount frameOffset,
                                 protocol::PacketNumber packetNumber, protocol::ByteCount maxLen,
                                 base::Bytes& out) = 0;
  virtual protocol::ByteCount GetStreamFrameOffset(protocol::PathID path) = 0;
  virtual bool ShouldSendFin() = 0;
  virtual void SentFin() = 0;
  // A redundant stream that may not write on `path` yet is skipped.
  virtual bool Redundant() const { return false; }
  virtual bool RedundantPathWriteReady(protocol::PathID) { return true; }
  // A framing pass found data but a send window of 0.
  virtual void CountNoSendWindow() = 0;
};

}  // namespace quic
