// What the peer learns when a path ends: the CLOSE_PATH frame built from what the path
// received, or one carrying only the path ID when nothing ever arrived on it.
#pragma once

#include <memory>

#include "quic/ackhandler/received_packet_handler.h"
#include "quic/internal/wire/close_path_frame.h"

namespace quic {

struct ClosePathChoice {
  std::shared_ptr<wire::ClosePathFrame> frame;
  bool fake = false;  // nothing was received: no ranges
};

ClosePathChoice ClosePathFrameFor(const ackhandler::ReceivedPacketHandler& received,
                                  protocol::PathID id);

}  // namespace quic
