// Acknowledgements on a path this side has demoted. It sends no data there until the probes
// bring it back, but the peer may still use its side of the path: left unacknowledged, what
// arrives there is sent again elsewhere, and the peer's own failure checks demote the live
// path in turn, so the two sides take turns failing it. ACK frames alone go out, nothing that
// the peer would have to acknowledge.
#include "base/log.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/session.h"

namespace quic {

base::Error Session::AckDegradedPath(Path& path) {
  if (!IsDegraded(path.State())) return {};
  auto ack = path.GetAckFrame();
  if (!ack) return {};
  packer_->QueueControlFrame(ack, path.PathID());
  auto packed = packer_->PackAckPacket(path);
  if (!packed.ok()) return packed.error();
  path.CountSent(packed->raw.Len());
  return SendPackedPacketFast(path, std::move(*packed));
}

}  // namespace quic
