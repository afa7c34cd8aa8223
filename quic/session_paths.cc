// The session's side of the path manager: starting and stopping it with the scheduler, the
// paths the client opens on the server, and the per-path figures the tools print.
#include "base/log.h"
#include "quic/connection.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/path.h"
#include "quic/path_manager.h"
#include "quic/pconn_manager.h"
#include "quic/run_mode_adjust.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

void Session::StartPathManager() {
  pathManager_ = std::make_unique<PathManager>(*this, pathSet_, params_.pconnMgr);
  pathManager_->Setup(params_.conn->RemoteAddrs(), params_.localAddrs);
  SchedulerSetup ss;
  ss.connectionID = connectionID_;
  ss.schMode = static_cast<SchPolicy>(config_.SchMode);
  ss.ignorePotentiallyFailed = config_.IgnorePotentiallyFailed;
  ss.ReadEnvironment();
  scheduler_ = std::make_unique<Scheduler>(ss);
}

void Session::AdjustScheduler(const RunModeAdjustment& a) {
  const SchPolicy from = scheduler_ ? scheduler_->Policy() : SchPolicy::kLowerRTTFirst;
  const SchPolicy to = a.policy.value_or(from);
  using L = RunModeAdjustment::Line;
  switch (a.line) {
    case L::kChangePolicy:
      LOG_INFO("******* WARNING *******: CID %x change schedule policy from %v to %v", connectionID_,
               ToString(from), ToString(to));
      break;
    case L::kPolicyWith:
      LOG_INFO("******* WARNING *******: CID %x schedule policy %v with %v", connectionID_,
               ToString(from), "CheckLatestRTT");
      break;
    case L::kSwitching:
      LOG_INFO(
          "******* WARNING *******: CID %x Change scheduler from %v to %v, MinSwitchRTT:%v "
          "SwitchTolerance:%v AutoSwitch:%v",
          connectionID_, ToString(from), ToString(to), connectionParameters_->GetMinSwitchPathRTT(),
          connectionParameters_->GetSwitchPathTolerance(), connectionParameters_->AutoSwitch());
      break;
    case L::kScheduler:
      LOG_INFO("******* WARNING *******: CID %x Change scheduler from %v to %v", connectionID_,
               ToString(from), ToString(to));
      break;
    case L::kNone:
      break;
  }
  if (a.schMode) schMode_.store(*a.schMode, std::memory_order_relaxed);
  if (!a.policy) return;
  // Runs on the loop, the scheduler's only user, so the new one takes over between passes.
  SchedulerSetup ss;
  ss.connectionID = connectionID_;
  ss.schMode = to;
  ss.ignorePotentiallyFailed = connectionParameters_->IgnorePotentiallyFailed();
  ss.ReadEnvironment();
  scheduler_ = std::make_unique<Scheduler>(ss);
}

void Session::QueueAddAddresses(std::vector<wire::AddAddressFrame> frames) {
  for (auto& f : frames) streamFramer_->AddAddressForTransmission(f.IPVersion, std::move(f.Addr));
  ScheduleSending();
}

bool Session::OfferClosePath(protocol::PathID id) {
  return loopCalls_.TrySend([this, id] {
    SetPathSendingForbidden(id);
    (void)ClosePath(id, false, true);
  });
}

std::shared_ptr<Connection> Session::NewServerConn(std::shared_ptr<base::net::UDPSocket> sock,
                                                   const base::net::UDPAddr& remote) {
  if (!params_.newConn) return nullptr;
  return params_.newConn(std::move(sock), remote);
}

bool Session::AdjustSchedulerForPeerPath(handshake::SchRunningMode mode, bool adjustPolicy) {
  bool checkLatestRTT = false;
  if (adjustPolicy) {
    const RunModeAdjustment adj =
        AdjustForRunMode(mode, scheduler_ ? scheduler_->Policy() : SchPolicy::kLowerRTTFirst);
    checkLatestRTT = adj.checkLatestRTT;
    AdjustScheduler(adj);
  }
  // Set-up read the configured value; the peer's negotiated one holds from its first path on.
  if (scheduler_) {
    scheduler_->SetIgnorePotentiallyFailed(connectionParameters_->IgnorePotentiallyFailed());
  }
  return checkLatestRTT;
}

void Session::AdvertiseAddresses(const std::vector<base::net::UDPAddr>& addrs) {
  if (pathManager_ && perspective_ == protocol::PerspectiveServer) {
    pathManager_->AdvertiseAddresses(addrs);
  }
}

bool Session::SchedulerIgnoresPotentiallyFailedForTesting() {
  bool v = false;
  OnLoop([&] { v = scheduler_->IgnorePotentiallyFailed(); });
  return v;
}

protocol::PathID Session::SchedulerLastPathForTesting() {
  protocol::PathID id = 0;
  OnLoop([&] { id = scheduler_->LastPathID(); });
  return id;
}

bool Session::FastSwitchingPolicy() const {
  return scheduler_ ? scheduler_->Policy() == SchPolicy::kFastSwitching : SchMode() == 6;
}

void Session::StopPathManager() {
  if (pathManager_) pathManager_->Stop();
}

base::Result<std::shared_ptr<Path>> Session::PathFromRemote(ReceivedPacket& p) {
  if (perspective_ != protocol::PerspectiveServer || !pathManager_) return std::shared_ptr<Path>();
  if (pathSet_.NoReuse().Marked(p.publicHeader.PathID, clock_.Now())) return std::shared_ptr<Path>();
  // Only a packet that opens, and does not start with an ACK, may make a path: forged
  // headers with new path IDs must not cost a path each.
  UnpackedPacket opened;
  if (unpacker_->Unpack(p, opened)) return std::shared_ptr<Path>();
  if (!opened.frames.empty() && opened.frames[0] &&
      opened.frames[0]->Kind() == wire::FrameKind::kAck) {
    return std::shared_ptr<Path>();
  }
  auto path = pathManager_->CreatePathFromRemote(p);
  if (!path.ok() || !*path) return path;
  NoteRemoteCandidateUse(**path, opened.frames);
  return path;
}

void Session::NoteRemoteCandidateUse(Path& path, const ackhandler::FrameList& frames) {
  if (perspective_ != protocol::PerspectiveServer || path.State() != PathState::kCandidate) return;
  if (!connectionParameters_->GetClientVersion().empty()) return;
  // The client's probes come before it enables the path; data sent here before then is never
  // acknowledged, and the replies queued behind it miss their window, so the path would never
  // be enabled. The first packet that is not a probe shows the client uses it.
  if (frames.empty() || !frames[0] || frames[0]->Kind() == wire::FrameKind::kPing) return;
  // Every packet of a burst would queue its own request until the loop serves the first; all
  // but that one then fail with "path alreadly enabled".
  if (!path.TakeRemoteUseEnableOffer()) return;
  if (!enablePath_.TrySend(path.PathID())) path.ReturnRemoteUseEnableOffer();
}

std::vector<PathFigures> Session::PathsFigures() const {
  std::vector<PathFigures> out;
  for (const auto& p : pathSet_.All()) out.push_back(p->Figures());
  return out;
}

}  // namespace quic
