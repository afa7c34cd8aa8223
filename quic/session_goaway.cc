// GOAWAY for the test gateway: the library itself never sends one, but clients must be shown
// what they do on receiving it.
#include "quic/internal/wire/goaway_frame.h"
#include "quic/packet_packer.h"
#include "quic/session.h"

namespace quic {

void Session::SendGoaway(uint32_t code, std::string reason) {
  auto f = std::make_shared<wire::GoawayFrame>();
  f->ErrorCode = code;
  f->ReasonPhrase = std::move(reason);
  packer_->QueueControlFrame(std::move(f), 0);
  ScheduleSending();
}

}  // namespace quic
