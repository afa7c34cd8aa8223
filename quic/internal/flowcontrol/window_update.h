// A receive window to announce: the stream (0 for the connection) and its new offset.
#pragma once

#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

struct WindowUpdate {
  ::quic::protocol::StreamID StreamID = 0;
  protocol::ByteCount Offset = 0;
  bool operator==(const WindowUpdate&) const = default;
};

}  // namespace quic::flowcontrol
