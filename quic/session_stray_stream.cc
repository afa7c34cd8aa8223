// A STREAM frame on a stream ID of the peer's side that the peer never opened, for the test
// gateway: the streams API refuses such IDs, but a client must be shown refusing them too.
#include "quic/internal/wire/stream_frame.h"
#include "quic/packet_packer.h"
#include "quic/session.h"

namespace quic {

void Session::SendStrayStreamFin(protocol::StreamID id) {
  auto f = std::make_shared<wire::StreamFrame>();
  f->StreamID = id;
  // No data: the packer counts a queued frame by its length without data.
  f->FinBit = true;
  f->DataLenPresent = true;
  packer_->QueueControlFrame(std::move(f), 0);
  ScheduleSending();
}

}  // namespace quic
