// The stream framer's view of the streams map: its exclusive lock, held for a whole walk,
// and lookups by stream ID while it is held. The session's streams map implements it.
#pragma once

#include "quic/internal/protocol/protocol.h"
#include "quic/send_stream.h"

namespace quic {

class FramerStreams {
 public:
  virtual ~FramerStreams() = default;
  // The map's exclusive lock (usable with std::unique_lock).
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // The stream, or none when it no longer exists. Only with the lock held; the pointer is
  // valid until it is released.
  virtual SendStream* GetStreamLocked(protocol::StreamID id) = 0;
};

}  // namespace quic
