// The session's side of the path manager: starting and stopping it with the scheduler, the
// paths the client opens on the server, and the per-path figures the tools print.
#include "base/log.h"
#include "quic/pconn_manager.h"
#include "quic/session.h"

namespace quic {

void Session::StartPathManager() {
  pathManager_ = std::make_unique<PathManager>(*this, params_.pconnMgr);
  pathManager_->Setup(params_.conn->RemoteAddrs());
  SchedulerSetup ss;
  ss.connectionID = connectionID_;
  ss.schMode = static_cast<SchPolicy>(config_.SchMode);
  ss.ignorePotentiallyFailed = config_.IgnorePotentiallyFailed;
  ss.ReadEnvironment();
  scheduler_ = std::make_unique<Scheduler>(ss);
}

void Session::StopPathManager() {
  if (pathManager_) pathManager_->Stop();
}

base::Result<std::shared_ptr<Path>> Session::PathFromRemote(ReceivedPacket& p) {
  if (perspective_ != protocol::PerspectiveServer || !pathManager_) return std::shared_ptr<Path>();
  if (pathCannotReuse_.Marked(p.publicHeader.PathID, clock_.Now())) return std::shared_ptr<Path>();
  // Only a packet that opens, and does not start with an ACK, may make a path: forged
  // headers with new path IDs must not cost a path each.
  auto opened = unpacker_->Unpack(p.HeaderBytes(), p.publicHeader, p.Data());
  if (!opened.ok()) return std::shared_ptr<Path>();
  if (!opened->frames.empty() && opened->frames[0] &&
      opened->frames[0]->Kind() == wire::FrameKind::kAck) {
    return std::shared_ptr<Path>();
  }
  auto path = pathManager_->CreatePathFromRemote(p);
  if (!path.ok() || !*path) return path;
  NoteRemoteCandidateUse(**path, opened->frames);
  return path;
}

void Session::NoteRemoteCandidateUse(Path& path, const ackhandler::FrameList& frames) {
  if (perspective_ != protocol::PerspectiveServer || path.State() != PathState::kCandidate) return;
  if (!connectionParameters_->GetClientVersion().empty()) return;
  // The client's probes come before it enables the path; data sent here before then is never
  // acknowledged, and the replies queued behind it miss their window, so the path would never
  // be enabled. The first packet that is not a probe shows the client uses it.
  if (frames.empty() || !frames[0] || frames[0]->Kind() == wire::FrameKind::kPing) return;
  enablePath_.TrySend(path.PathID());
}

std::vector<PathFigures> Session::PathsFigures() const {
  std::vector<std::shared_ptr<Path>> paths;
  {
    std::shared_lock l(pathsLock_);
    for (const auto& [id, p] : paths_) paths.push_back(p);
  }
  std::vector<PathFigures> out;
  for (const auto& p : paths) out.push_back(p->Figures());
  return out;
}

}  // namespace quic
