// The highest offsets received so far on a stream and on the whole connection.
#pragma once

#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

struct HighestReceived {
  protocol::ByteCount Stream = 0;
  protocol::ByteCount Connection = 0;
};

}  // namespace quic::flowcontrol
