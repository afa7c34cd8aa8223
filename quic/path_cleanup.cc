/*
 * Takes the frame the received-packet handler offers, or an empty one in its place, and stamps the
 * path ID on either.
 */
#include "quic/path_cleanup.h"

namespace quic {

ClosePathChoice ClosePathFrameFor(const ackhandler::ReceivedPacketHandler& received,
                                  protocol::PathID id) {
  ClosePathChoice c;
  c.frame = received.GetClosePathFrame();
  if (!c.frame) {
    c.frame = std::make_shared<wire::ClosePathFrame>();
    c.fake = true;
  }
  c.frame->PathID = id;
  return c;
}

}  // namespace quic
