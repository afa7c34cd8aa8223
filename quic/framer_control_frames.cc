// The stream framer holds the CLOSE_PATH frames of ended paths, the ADD_ADDRESS frames the
// path manager announces and the scheduled PATHS frame until a path sends: the packet it
// builds then carries them as its control frames.
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

void Session::QueueFramerControlFrames(Path& path) {
  while (auto f = streamFramer_->PopClosePathFrame()) {
    packer_->QueueControlFrame(std::make_shared<wire::ClosePathFrame>(std::move(*f)), path.PathID());
  }
  while (auto f = streamFramer_->PopAddAddressFrame()) {
    packer_->QueueControlFrame(std::make_shared<wire::AddAddressFrame>(std::move(*f)), path.PathID());
  }
  if (auto f = streamFramer_->PopPathsFrame(path.PathID())) {
    packer_->QueueControlFrame(std::make_shared<wire::PathsFrame>(std::move(*f)), path.PathID());
  }
}

}  // namespace quic
