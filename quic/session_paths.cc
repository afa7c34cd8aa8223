// The session's tables of paths beyond path 0: starting the path manager, the local-IP groups,
// enabling a probed candidate, forbidding and freeing a path, the probes of candidates and
// their replies, and (server) the paths the client opens.
//
// Everything here runs on the event loop, except what the path manager's task calls with the
// paths lock held (AddPathToPathsGroups) or through a queue (SetPathSendingForbidden).
#include <algorithm>

#include "base/log.h"
#include "quic/internal/wire/ping_frame.h"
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

void Session::AddPathToPathsGroups(const std::shared_ptr<Path>& p) {
  pathGroups_[p->LocalAddr().ip.String()].paths[p->PathID()] = p;
}

bool Session::GroupHasOtherSelected(const Path& p) const {
  if (config_.EnableFullmeshPath) return false;
  auto g = pathGroups_.find(p.LocalAddr().ip.String());
  return g != pathGroups_.end() && g->second.selected && g->second.selectedPath != p.PathID();
}

void Session::SendInflightFromRemainingPaths(Path& path, bool clean) {
  auto& sph = path.SentPacketHandler();
  const ackhandler::InflightPackets in = sph.GetInflightPackets();
  LOG_WARN(
      "***WARNING***: CID %x PathID %v ifName:%v Redundant:%v has %d packets (retrans:%d "
      "history:%d reinject:%d) to resend from other paths",
      connectionID_, path.PathID(), path.NIC(), path.RedundantPath(), in.packets.size(),
      in.retransmissionQueueLen, in.historyLen, in.reinjectLen);
  // Resets, window updates and closes are routed as any lost packet's: dropping them would
  // leave a reset stream open at the peer.
  for (const auto& p : in.packets) {
    if (p.EncryptionLevel == protocol::EncryptionUnencrypted ||
        p.EncryptionLevel == protocol::EncryptionSecure) {
      continue;
    }
    RequeueFrames(p, path.PathID());
  }
  sph.SetInflightAsLost();
  if (clean) sph.CleanInflightPackets();
  sph.CleanReinjectPackets();
  ScheduleSending();
}

void Session::DrainInitialPathFrames(protocol::PathID enabled) {
  if (enabled == 0) return;
  if (auto p0 = Path0()) SendInflightFromRemainingPaths(*p0, true);
}

base::Error Session::EnableDisabledPath(Path& p) {
  if (!p.StateCell().CompareExchange(PathState::kCandidate, PathState::kOk)) {
    return base::Error::New("path alreadly enabled");
  }
  p.Pinger().Reset();
  p.RTTStats()->SetLatestRecordRTT(base::Duration());
  const bool client = perspective_ == protocol::PerspectiveClient;
  {
    std::unique_lock l(pathsLock_);
    if (client && GroupHasOtherSelected(p)) {
      p.StateCell().CompareExchange(PathState::kOk, PathState::kCandidate);
      return base::Error::New("pathgroup alreadly enabled");
    }
    auto self = paths_.find(p.PathID());
    if (self == paths_.end()) return base::Error::New("path alreadly freed");
    auto at = std::find_if(prioritySortedPaths_.begin(), prioritySortedPaths_.end(),
                           [&](const auto& q) { return q->Priority() > p.Priority(); });
    prioritySortedPaths_.insert(at, self->second);
    enabledPaths_[p.PathID()] = self->second;
    if (client) {
      auto& g = pathGroups_[p.LocalAddr().ip.String()];
      g.selected = true;
      g.selectedPath = p.PathID();
    }
  }
  LOG_WARN("***WARNING***: CID %x PathID %v ifName:%v state:%v Redundant:%v (%v-%v) %s",
           connectionID_, p.PathID(), p.NIC(), Value(p.State()), p.RedundantPath(),
           p.LocalAddr().String(), p.Conn().RemoteAddr().String(),
           client ? "PING ENABLED PATH" : "Received ENABLED PATH");
  ScheduleSending();
  return {};
}

void Session::HandleEnablePath(protocol::PathID id) {
  auto p = PathByID(id);
  if (!p) return;
  LOG_WARN("CID %x Received Enable PathID %d ifName:%s state:%d", connectionID_, id, p->NIC(),
           Value(p->State()));
  if (base::Error e = EnableDisabledPath(*p)) {
    LOG_WARN("CID %x Enable PathID %d ifName:%s state:%d failed: %v", connectionID_, id, p->NIC(),
             Value(p->State()), e);
    return;
  }
  DrainInitialPathFrames(id);
}

void Session::FreePath(protocol::PathID id) {
  if (auto p = PathByID(id)) SendInflightFromRemainingPaths(*p, false);
  std::unique_lock l(pathsLock_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  std::shared_ptr<Path> p = it->second;
  paths_.erase(it);
  enabledPaths_.erase(id);
  std::erase_if(prioritySortedPaths_, [&](const auto& q) { return q->PathID() == id; });
  auto g = pathGroups_.find(p->LocalAddr().ip.String());
  if (g != pathGroups_.end()) {
    g->second.paths.erase(id);
    if (g->second.selectedPath == id) {
      g->second.selected = false;
      g->second.selectedPath = 0;
    }
    if (g->second.paths.empty()) pathGroups_.erase(g);
  }
}

void Session::SetPathSendingForbidden(protocol::PathID id) {
  std::unique_lock l(pathsLock_);
  auto it = paths_.find(id);
  if (it == paths_.end()) {
    LOG_DEBUG("CID %x Close unknown PathID %v", connectionID_, id);
    return;
  }
  LOG_ERROR("CID %x Set PathID %d Closing", connectionID_, id);
  it->second->StateCell().Exchange(PathState::kClosed);
  // The pinger and the RTT figures are the loop's: it resets them.
  if (!forbidPath_.TrySend(id)) {
    LOG_WARN("CID %x PathID %d reset request dropped", connectionID_, id);
  }
}

void Session::HandleForbidPath(protocol::PathID id) {
  auto p = PathByID(id);
  if (!p) return;
  p->Pinger().Reset();
  p->RTTStats()->SetLatestRecordRTT(base::Duration());
}

void Session::ProbePath(Path& path) {
  const PathState st = path.State();
  if (st == PathState::kClosed || IsUsable(st)) return;
  if (st == PathState::kCandidate) {
    if (perspective_ == protocol::PerspectiveServer) return;
    std::shared_lock l(pathsLock_);
    if (GroupHasOtherSelected(path)) return;
  }
  const uint16_t seq = path.Pinger().SendPing(clock_.Now());
  SendPing(path, wire::kPingRequest, seq);
}

void Session::OnPingReply(Path& path, uint16_t seq) {
  if (path.State() != PathState::kCandidate) return;
  PingReplyContext ctx;
  ctx.smoothedRTT = path.RTTStats()->SmoothedRTT();
  ctx.state = path.State();
  const PingReplyResult r = path.Pinger().OnReply(seq, clock_.Now(), ctx);
  if (!r.matched) return;
  if (r.inTime) path.RTTStats()->UpdateRTT(r.rtt, base::Duration(), clock_.Now());
  if (r.enableCandidate && perspective_ == protocol::PerspectiveClient && pathManager_ &&
      pathManager_->CheckPathNeedEnable(path)) {
    // Never wait: the loop is this queue's only reader; the next reply asks again.
    enablePath_.TrySend(path.PathID());
  }
}

base::Result<std::shared_ptr<Path>> Session::PathFromRemote(ReceivedPacket& p) {
  if (perspective_ != protocol::PerspectiveServer || !pathManager_) return std::shared_ptr<Path>();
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
