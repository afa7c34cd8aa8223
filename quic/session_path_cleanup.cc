// The loop's steps after a path task ended: the peer gets the path's CLOSE_PATH, what the path
// had in flight moves to the other paths, and the path leaves every table. Also the PATH_INFO
// that describes a path to the peer once it is enabled, and ADD_ADDRESS from the peer.
#include "base/log.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/path_cleanup.h"
#include "quic/path_manager.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

void Session::CleanUpEndedPath(protocol::PathID id) {
  auto p = PathByID(id);
  if (!p) return;
  AddClosePathFrame(*p);
  SendInflightFromRemainingPaths(*p, false);
  CleanUnavailablePath(*p);
}

void Session::AddClosePathFrame(Path& p) {
  if (perspective_ != protocol::PerspectiveClient) return;
  ClosePathChoice c = ClosePathFrameFor(p.ReceivedPacketHandler(), p.PathID());
  if (c.fake) {
    LOG_ERROR("CID %x GetClosePathFrame of PathID %d failed, should send a fake frame to remote",
              connectionID_, p.PathID());
  } else {
    LOG_INFO(
        "CID %x GetClosePathFrame of PathID %d ok, the frame with PathID %d, which will send to "
        "remote",
        connectionID_, p.PathID(), c.frame->PathID);
  }
  // Any open path's next packet carries it; the ended path sends nothing more.
  streamFramer_->AddClosePathFrameForTransmission(std::move(*c.frame));
  ScheduleSending();
}

void Session::CleanUnavailablePath(Path& p) {
  const protocol::PathID id = p.PathID();
  LOG_INFO("CID %x start to clean unavailable PathID %d ifName:%v", connectionID_, id, p.NIC());
  if (!p.Open()) {
    LOG_INFO("CID %x clean unavailable PathID %v ifName:%v, with conn %s - %s", connectionID_, id,
             p.NIC(), p.LocalAddr().String(), p.Conn().RemoteAddr().String());
    FreePath(p);
  }
  if (perspective_ == protocol::PerspectiveClient) streamFramer_->AddPathsFrameForTransmission(0);
  const std::vector<protocol::PathID> left = pathSet_.IDs();
  LOG_WARN("CID %x current available %d paths: %v ", connectionID_, left.size(), left);
}

void Session::FreePath(Path& p) {
  const protocol::PathID id = p.PathID();
  if (pathSet_.Remove(p)) {
    LOG_ERROR("CID %x delete PathID %d not found in sortedPaths", connectionID_, id);
  }
  remoteRTTs_.Delete(id);
  packer_->ResetPacker(id, true);
}

void Session::SendPathInfoFrame(Path& p) {
  if (perspective_ != protocol::PerspectiveClient) return;
  auto packed = packer_->PackPathInfo(p);
  base::Error err = packed.ok() ? base::Error() : packed.error();
  if (packed.ok()) {
    LOG_INFO("CID %x send PathInfoFrame of PathID %d priority:%d ifName:%s to peer",
             connectionID_, p.PathID(), p.Priority(), p.NIC());
    err = SendPackedPacketFast(p, std::move(*packed));
  }
  if (err) {
    LOG_ERROR("CID %x send PathInfoFrame of PathID %d failed: %v", connectionID_, p.PathID(), err);
  }
}

base::Error Session::HandleAddAddressFrame(const wire::AddAddressFrame& f) {
  if (f.IPVersion != 4 && f.IPVersion != 6) {
    return base::Error::New("AddAddressFrame: unknown IP version");
  }
  if (pathManager_) pathManager_->AddRemoteAddress(f.Addr);
  streamFramer_->AddPathsFrameForTransmission(0);
  return {};
}

void Session::HandleClosePathFrame(const wire::ClosePathFrame& f, Path& arrival) {
  base::Error err = ClosePath(f.PathID, true, false);
  if (!err) {
    // The peer's final receive state of the path: what it names arrived and is not moved to
    // the other paths by the clean-up.
    if (auto p = PathByID(f.PathID)) {
      err = p->SentPacketHandler().ReceivedClosePath(f, p->LastRcvdPacketNumber(),
                                                     p->LastNetworkActivityTime());
    }
  }
  if (err) {
    LOG_DEBUG("CID %x handle Close PathID %v frame from PathID %v err: %v", connectionID_,
              f.PathID, arrival.PathID(), err);
  } else {
    LOG_WARN("CID %x received Close PathID %v frame from PathID %v", connectionID_, f.PathID,
             arrival.PathID());
  }
}

void Session::HandlePathInfoFrame(const wire::PathInfoFrame& f, Path& arrival) {
  if (f.PathID == arrival.PathID() || f.PathID == 0) {
    arrival.ApplyPeerPathInfo(f.Priority, f.LocalAddr, f.NIC);
  } else {
    // About a path the gateway has not made yet: the path takes it when it is made. Keyed by
    // the 8-bit ID, so a peer cannot grow it past 256 entries.
    auto l = pathSet_.Write();
    if (l->paths.count(f.PathID) == 0) {
      l->pendingInfos.erase(f.PathID);
      l->pendingInfos.emplace(f.PathID, f);
    }
  }
  LOG_INFO(
      "CID %x PathID %v ifName:%v prioriy:%d redundant:%v received PathInfoFrame: "
      "{PathID:%d Priority:%d LocalAddr:%s NIC:%s}",
      connectionID_, arrival.PathID(), arrival.NIC(), arrival.Priority(), arrival.RedundantPath(),
      f.PathID, f.Priority, f.LocalAddr, f.NIC);
}

}  // namespace quic
