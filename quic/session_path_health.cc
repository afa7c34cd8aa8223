// The session's side of path health: probes and their replies, the peer's PATHS view, the
// effects a health transition asks for, enabling a candidate, moving a failed path's
// in-flight frames to the other paths, and the diagnostic lines of those transitions.
//
// Everything runs on the event loop. Requests the loop makes to itself (enablePath,
// stopPath) are offered without waiting: the loop is their only consumer, so waiting for
// room would wait forever. A dropped request is made again by the next reply or ACK tick.
#include <algorithm>
#include <ctime>

#include "base/log.h"
#include "quic/datagram_flows_map.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/path_manager.h"
#include "quic/report_varnel.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

namespace {

// hh:mm:ss.mmm of a steady-clock instant, through the wall clock read at `now`.
std::string ClockText(base::Clock& clock, base::Time now, base::Time t) {
  // A zero time stands for an event that has not happened and gets a fixed text; the arithmetic
  // below would turn it into a meaningless time of day. DumpPathInfo relies on this for its
  // LastTimer field, which it passes as an empty time.
  if (t.IsZero()) return "00:00:00.000";
  // A steady-clock instant has no calendar meaning, so only its distance from `now` is carried
  // over to the wall clock. With the wall at 12:00:01.100, an event 250 ms ago prints as
  // 12:00:00.850, and an alarm still to come prints later than the wall time.
  const base::WallTime w = clock.WallNow() + (t - now);
  const time_t secs = static_cast<time_t>(w.UnixSeconds());
  struct tm tm;
  localtime_r(&secs, &tm);
  // What remains after the whole seconds, cut down to milliseconds: 5.234567890 s leaves 234567890
  // ns and prints 234. Widening secs first keeps the product in 64 bits.
  const int64_t ms = (w.UnixNanos() - int64_t{secs} * 1000000000) / 1000000;
  return base::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

// Health hands out the sequence number, and the peer's reply brings it back to OnPingReply through
// HandlePingFrame. The ping is therefore recorded before the packet is built.
void Session::SendProbe(Path& path) {
  const uint16_t seq = path.Health().SendPing(clock_.Now());
  if (path.State() == kPathClosed) return;  // the probe is recorded, nothing leaves
  path.Health().CountProbeSent();
  SendPing(path, wire::kPingRequest, seq);
}

// Gathers the facts, leaves the decision to ShouldSendPing, and does nothing at all when that says
// no. The sweep of old pings thus happens only on a pass that decided to send, after the new
// probes were recorded. SchedulePingFrame takes the paths lock itself, so the lock for the sweep
// is taken after it returns.
void Session::MaybeSchedulePings(base::Time now) {
  PingScheduleFacts f;
  f.now = now;
  f.lastPingSentTime = lastPingSentTime_;
  f.lastPingSchedTime = lastPingSchedTime_;
  f.idleLifetime = connectionParameters_->GetIdleConnectionStateLifetime();
  f.openStreams = static_cast<int>(streamsMap_->Size());
  f.openFlows = static_cast<int>(datagramFlowsMap_->Len());
  f.version = version_;
  f.handshakeComplete = HandshakeComplete();
  const PingDecision d = ShouldSendPing(f);
  if (!d.send) return;
  SchedulePingFrame(d.forced, now);
  auto l = pathSet_.Read();
  for (auto& [id, p] : l->paths) p->Health().SweepPing(now);
}

// Works in three stages: pick paths under the lock, drop those that need no probe, then send with
// the lock released. The scheduling time moves even when no path is left to probe, while
// lastPingSentTime_ moves only when at least one path is handed to SendProbe.
void Session::SchedulePingFrame(bool forced, base::Time now) {
  lastPingSchedTime_ = now;
  const bool client = perspective_ == protocol::PerspectiveClient;
  std::vector<std::shared_ptr<Path>> picked;
  {
    auto l = pathSet_.Read();
    for (auto& [id, p] : l->paths) {
      // Path 0 is probed only while it is the sole path in the table.
      if (id == 0 && l->paths.size() > 1) continue;
      const PathState s = p->State();
      if (s == kPathClosed) continue;
      // On the gateway this always holds. On a client it holds when full mesh is off and the
      // path's local address already has a selected path. Say path 1 is selected and path 3 is a
      // candidate on the same address: path 3 gets no probe, and path 1 gets one unless SchMode()
      // is 255 and the ping is not forced. In full mesh a client picks every path that is not
      // closed.
      const bool groupServed = !client || (!config_.EnableFullmeshPath &&
                                           l->groups.HasSelected(p->LocalAddr().ip.String()));
      if (groupServed && (s == kPathCandidate || (SchMode() == 255 && !forced))) continue;
      // The shared pointer keeps the path alive for the steps that run after the lock is released.
      picked.push_back(p);
    }
  }
  // A path that is sending with data in flight learns its RTT from ACKs. The gate and the
  // probe run outside the paths lock: packing takes the streams lock.
  std::erase_if(picked, [](const std::shared_ptr<Path>& p) {
    // Both conditions count: a path with data in flight that may not send at the moment still gets
    // its probe.
    return p->SendingAllowed() && p->SentPacketHandler().HasInflightPackets();
  });
  if (picked.empty()) return;
  lastPingSentTime_ = now;
  for (auto& p : picked) SendProbe(*p);
}

// A request is answered on the path it arrived on, with the sequence number it carried, so the
// sender can match the two. A reply goes to the path's health, whose effects are then applied.
void Session::HandlePingFrame(const wire::PingFrame& f, Path& path) {
  if (f.Code == wire::kPingRequest) {
    const int muted = mutedPingPath_.load(std::memory_order_relaxed);
    // A muted path leaves requests unanswered and uncounted, but replies arriving on it are still
    // processed below. The comparison is made as int, so a value that no path ID can take mutes
    // nothing.
    if (muted == static_cast<int>(path.PathID())) return;
    path.Health().CountReplySent();
    SendPing(path, wire::kPingReply, f.SeqID);
    return;
  }
  if (f.Code != wire::kPingReply) {
    LOG_ERROR("PathID %d receive ping with unkonw code %v", path.PathID(), f.Code);
    return;
  }
  const base::Time now = clock_.Now();
  // Health is given the smoothed RTT as it was before this reply, and decides itself whether the
  // reply yields a sample.
  HealthEffects e = path.Health().OnPingReply(f.SeqID, now, path.RTTStats()->SmoothedRTT(),
                                              perspective_ == protocol::PerspectiveClient);
  // The sample goes in before the effects: they may reset the RTT statistics, and the lines they
  // log should show the new value.
  if (e.rttSample) path.RTTStats()->UpdateRTT(e.rtt, base::Duration(), now);
  ApplyHealthEffects(path, e);
}

void Session::HandlePathsFrame(const wire::PathsFrame& f, Path& from) {
  LOG_INFO("CID %x PathID %d Received PathsFrame: %+v", connectionID_, from.PathID(), f.NumPaths);
  const base::Time now = clock_.Now();
  // The two lists come from the peer and are paired by index, so only the length they share is
  // read.
  const size_t n = std::min(f.PathIDs.size(), f.RemoteRTTs.size());
  for (size_t k = 0; k < n; ++k) {
    // The peer's latest view of a path is its last entry; each earlier one would flip the
    // path once more.
    if (std::find(f.PathIDs.begin() + k + 1, f.PathIDs.begin() + n, f.PathIDs[k]) !=
        f.PathIDs.begin() + n) {
      continue;
    }
    // Stored before the checks below, so the peer's RTT is kept for path 0 and for an ID with no
    // path yet, though neither is judged here.
    remoteRTTs_.Set(f.PathIDs[k], f.RemoteRTTs[k]);
    if (f.PathIDs[k] == 0) continue;
    auto p = PathByID(f.PathIDs[k]);
    if (!p) continue;
    // Whether the path can be demoted is worked out anew for each entry, since an earlier entry of
    // the same frame may have changed another path's state.
    HealthEffects e = p->Health().OnPeerRTT(f.RemoteRTTs[k], now, CanDemotePath(p->PathID()));
    ApplyHealthEffects(*p, e);
  }
}

// Copies the ID and current state of each enabled path under the lock and judges the copy after
// releasing it. An enabled ID with no entry in the table is left out. It takes the paths lock
// itself, so call it with that lock released.
bool Session::CanDemotePath(protocol::PathID self) const {
  std::vector<EnabledPathFact> facts;
  {
    auto l = pathSet_.Read();
    for (protocol::PathID id : l->enabled) {
      auto it = l->paths.find(id);
      if (it != l->paths.end()) facts.push_back({id, it->second->State()});
    }
  }
  return CanDemote(facts, self);
}

// Path health only decides; this carries the decision out. Enabling and stopping are queued as
// requests that the loop picks up later in HandleEnablePath and HandleStopPath, while the other
// effects happen here, in an order that matters.
void Session::ApplyHealthEffects(Path& path, const HealthEffects& e) {
  // The ask goes through the path manager's rule (groups, weighted RTTs, full mesh).
  const bool askRefused = e.askEnable && !e.offerEnable && pathManager_ &&
                          perspective_ == protocol::PerspectiveClient &&
                          !pathManager_->CheckPathNeedEnable(path);
  if ((e.offerEnable || e.askEnable) && !askRefused) {
    // An ask would go through the path manager's enabling rule; without a manager every
    // candidate that answers qualifies.
    LOG_WARN("%s", DumpSignalEnablePath(path));
    if (!enablePath_.TrySend(path.PathID())) {
      LOG_DEBUG("CID %x enablePath full, PathID %d asks again", connectionID_, path.PathID());
    }
  }
  // A stop request ends here. Moving the in-flight data and the other effects wait until
  // HandleStopPath has actually stopped the path and applies the effects of that step.
  if (e.requestStop) {
    const std::string line = DumpPathInfo(path, e.trigger, e.stateText);
    LOG_WARN("%s", line);
    ReportVarnel(line);
    stopPath_.TrySend(path.PathID());  // a full queue: the next ACK tick asks again
    return;
  }
  // Requests above need neither flag; everything below does. With doNothing alone the warning line
  // is still written, but no sending is scheduled at the end.
  if (!e.changed && !e.doNothing) return;
  if (e.resetLossRateStats) path.SentPacketHandler().ResetLossRateStats();
  if (e.clearLatestRecordRTT) path.RTTStats()->SetLatestRecordRTT(base::Duration());
  if (!e.trigger.empty()) {
    const std::string line = DumpPathInfo(path, e.trigger, e.stateText);
    if (e.doNothing) {
      LOG_WARN("%s, DO NOTHING!!!", line);
    } else {
      LOG_WARN("%s", line);
    }
    if (e.report) ReportVarnel(line);
  }
  if (e.candidatesLine) LOG_INFO("%s", DumpCandidatePathsRTT());
  // This must come before the probe below, or the probe's own packet could be among the in-flight
  // packets that are declared lost.
  if (e.requeueInflight) SendInflightFromRemainingPaths(path, false);
  // Reset only after the line above was built, so that it still shows the RTTs that led to the
  // transition.
  if (e.resetRTTStats) path.RTTStats()->OnConnectionMigration();
  if (e.sendProbe) SendProbe(path);
  if (e.schedulePaths) streamFramer_->AddPathsFrameForTransmission(0);
  if (e.changed) ScheduleSending();
}

// Judges a retransmission time-out and returns true only if it changed the path's health. The
// effects are parked rather than applied: they can mark packets lost in the same sent packet
// handler whose OnAlarm may still be running. ApplyPendingRTOEffects applies them afterwards, as
// MaybeRunPath0Alarm does.
bool Session::OnPathRTO(Path& path, base::Time lastRetransmittableSendTime, uint32_t) {
  const base::Time alarm = path.SentPacketHandler().GetAlarmTimeout();
  const bool nothingReceived =
      SilentSinceLastSend(path.LastNetworkActivityTime(), lastRetransmittableSendTime, alarm);
  if (nothingReceived && path.PathID() != 0) {
    // The path may look silent only because its packets sit in the receive queue, unread by the
    // loop. The judgement is put off together with the number waiting, and false lets the time-out
    // carry on as usual. Path 0 is never put off.
    if (const size_t waiting = receivedPackets_.Size(); waiting > 0) {
      pendingRTOJudgements_.Defer(path.PathID(), lastRetransmittableSendTime, alarm, waiting);
      return false;
    }
  }
  HealthEffects e = path.Health().OnRTO(clock_.Now(), path.PathID() == 0, nothingReceived,
                                        CanDemotePath(path.PathID()));
  if (!e.changed) return false;
  // The parked entry owns a reference, so the path outlives the wait. If the path has already left
  // the table, its effects are dropped, yet the result is still true.
  auto p = PathByID(path.PathID());
  if (p) pendingRTOEffects_.emplace_back(std::move(p), std::move(e));
  return true;
}

// Takes up the judgements OnPathRTO put off, once queued packets have been handled. The send and
// alarm times are those saved at the time-out, but the last activity is read now, so a packet
// handled in between can show that the path was not silent.
void Session::JudgeDeferredRTOs(size_t handled) {
  if (pendingRTOJudgements_.Empty()) return;
  for (const PendingRTOJudgement& j : pendingRTOJudgements_.PacketsHandled(handled)) {
    auto p = PathByID(j.path);
    if (!p) continue;
    const bool silent =
        SilentSinceLastSend(p->LastNetworkActivityTime(), j.lastRetransmittableSend, j.alarm);
    // The path 0 argument is a plain false because OnPathRTO never defers path 0.
    HealthEffects e = p->Health().OnRTO(clock_.Now(), false, silent, CanDemotePath(j.path));
    if (!e.changed) continue;
    ApplyHealthEffects(*p, e);
    // The time-out itself retransmitted on the path and went on; what its give-up would have
    // moved to the other paths moves now.
    SendInflightFromRemainingPaths(*p, false);
  }
}

void Session::ApplyPendingRTOEffects() {
  // The list is emptied before any effect runs, so an entry added meanwhile waits for the next
  // call and cannot disturb this loop.
  auto pending = std::move(pendingRTOEffects_);
  pendingRTOEffects_.clear();
  for (auto& [p, e] : pending) ApplyHealthEffects(*p, e);
}

void Session::AckStepHealth(Path& path) {
  const base::Time now = clock_.Now();
  auto& h = path.SentPacketHandler();
  const auto& rtt = *path.RTTStats();
  DemotionFacts f;
  f.canDemote = CanDemotePath(path.PathID());
  f.fastSwitching = FastSwitchingPolicy();
  f.checkLatestRTT = config_.CheckLatestRTT;
  f.latestSmoothedRTT = rtt.LatestSmoothedRTT();
  f.latestRecordRTT = rtt.LatestRecordRTT();
  f.congestionMinRTT = rtt.CongestionMinRTT();
  // The alarm check runs only when its answer could matter: fast switching is on and the path can
  // be demoted. Otherwise the fact keeps its default.
  if (f.fastSwitching && f.canDemote) f.alarm = path.MaybeAlarmOnCheck();
  ApplyHealthEffects(path, path.Health().CheckDemotion(f));
  // Comes after the demotion check, so that the check and any line it logs see the loss counts
  // before they start over.
  if (path.Health().LossStatsResetDue(now)) h.ResetLossRateStats();
}

// The alarm holds from the first send past the failure delay, which is mostly a tail-loss
// probe or a retransmission, or, on a path whose window is full, from the silence alone;
// waiting for the next 100 ms tick let the time-out demote first.
void Session::CheckSwitchAlarms() {
  // A stop request already in the queue is left to be handled first, since it will change which
  // paths can be demoted.
  if (!FastSwitchingPolicy() || stopPath_.Size() > 0) return;
  std::vector<std::shared_ptr<Path>> ok;
  {
    auto l = pathSet_.Read();
    for (protocol::PathID id : l->enabled) {
      auto it = l->paths.find(id);
      if (id != 0 && it != l->paths.end() && it->second->State() == kPathOK) ok.push_back(it->second);
    }
  }
  for (auto& p : ok) {
    if (!p->MaybeAlarmOnCheck() || !CanDemotePath(p->PathID())) continue;
    DemotionFacts f;
    f.redundant = p->RedundantPath();
    // All three were established above, so they are set directly. The RTT facts keep their
    // defaults, because this check acts on the alarm and not on RTTs.
    f.canDemote = f.fastSwitching = f.alarm = true;
    ApplyHealthEffects(*p, p->Health().CheckDemotion(f));
    return;  // one stop request at a time, as the queue holds one
  }
}

void Session::ProbeFromAckStep(Path& path) {
  if (path.State() == kPathCandidate) {
    if (perspective_ != protocol::PerspectiveClient) return;
    // The lock ends with this block; SendProbe packs a frame and must not run while it is held.
    auto l = pathSet_.Read();
    const PathGroup* g = l->groups.Find(path.LocalAddr().ip.String());
    // Without full mesh a local address keeps one enabled path: its other candidates wait.
    if (!config_.EnableFullmeshPath && g && g->selected && g->selectedPath != path.PathID()) return;
  }
  SendProbe(path);
}

void Session::HandleStopPath(protocol::PathID id) {
  // The path may have been removed between the request and its handling.
  auto p = PathByID(id);
  if (!p) return;
  ApplyHealthEffects(*p, p->Health().StopSendingPackets(clock_.Now()));
}

// Health must agree first; if it refuses, nothing has been touched. A client without full mesh
// then checks the address's group, and a refusal there is undone with RefuseEnable before the path
// enters any table. The check and the insertion lock separately, which holds together only because
// enabling stays on the event loop.
base::Error Session::EnableDisabledPath(Path& p) {
  if (base::Error e = p.Health().Enable()) return e;
  p.SentPacketHandler().ResetLossRateStats();
  p.RTTStats()->SetLatestRecordRTT(base::Duration());
  const bool client = perspective_ == protocol::PerspectiveClient;
  const std::string localIP = p.LocalAddr().ip.String();
  if (client && !config_.EnableFullmeshPath) {
    auto l = pathSet_.Read();
    // With path 1 already selected for this local address, enabling path 3 on the same address
    // ends here with an error.
    if (l->groups.HasSelected(localIP)) {
      l.Unlock();
      p.Health().RefuseEnable();
      return base::Error::New("pathgroup alreadly enabled");
    }
  }
  std::string group;
  {
    auto l = pathSet_.Write();
    // The priority order, the enabled set and the group's selection change under one write lock,
    // so no reader sees a path in one and not yet in another.
    InsertByPriority(l->sorted, {p.PathID(), p.Priority()});
    l->enabled.insert(p.PathID());
    if (client) l->groups.Select(localIP, p.PathID());
    group = l->groups.Dump(localIP);
  }
  if (client) {
    streamFramer_->AddPathsFrameForTransmission(0);
    LOG_WARN(
        "***WARNING***: CID %x PathID %v ifName:%v state:%v Redundant:%v (%v-%v) PING ENABLED "
        "PATH, PathGroup:%s",
        connectionID_, p.PathID(), p.NIC(), Value(p.State()), p.RedundantPath(),
        p.LocalAddr().String(), p.Conn().RemoteAddr().String(), group);
  } else {
    LOG_WARN(
        "***WARNING***: CID %x PathID %v ifName:%v state:%v Redundant:%v (%v-%v) Received "
        "ENABLED PATH",
        connectionID_, p.PathID(), p.NIC(), Value(p.State()), p.RedundantPath(),
        p.LocalAddr().String(), p.Conn().RemoteAddr().String());
  }
  return {};
}

void Session::HandleEnablePath(protocol::PathID id) {
  auto p = PathByID(id);
  if (!p) return;
  LOG_WARN("CID %x Received Enable PathID %d ifName:%s state:%d", connectionID_, id, p->NIC(),
           Value(p->State()));
  // On failure the path takes no streams, path 0 keeps its packets and the peer is told nothing.
  if (base::Error e = EnableDisabledPath(*p)) {
    LOG_WARN("CID %x Enable PathID %d ifName:%s state:%d failed: %v", connectionID_, id, p->NIC(),
             Value(p->State()), e);
    return;
  }
  AddStreamsRedPath(*p);
  // Whatever path 0 still has in flight moves to the paths now enabled.
  if (auto p0 = Path0(); p0 && id != 0) SendInflightFromRemainingPaths(*p0, true);
  SendPathInfoFrame(*p);
}

// Puts the frames of a path's unacknowledged packets back into the session's shared queues, from
// which other paths can send them, and then has the handler treat the packets as lost. Nothing is
// sent here; ScheduleSending at the end starts that. With `clean` the in-flight packets are also
// cleared from the handler.
void Session::SendInflightFromRemainingPaths(Path& path, bool clean) {
  auto& handler = path.SentPacketHandler();
  ackhandler::InflightPackets in = handler.GetInflightPackets();
  LOG_WARN(
      "***WARNING***: CID %x PathID %v ifName:%v Redundant:%v has %d packets (retrans:%d "
      "history:%d reinject:%d) to resend from other paths",
      connectionID_, path.PathID(), path.NIC(), path.RedundantPath(), in.packets.size(),
      in.retransmissionQueueLen, in.historyLen, in.reinjectLen);
  for (const ackhandler::Packet& pkt : in.packets) {
    // Keeps a frame from being queued twice when this runs again for the same path, as in
    // JudgeDeferredRTOs after effects that already moved the data.
    if (pkt.Requeued) continue;
    for (const auto& f : pkt.GetFramesForRetransmission()) {
      // The static casts below are unchecked, so RouteRequeuedFrame must send each kind only to
      // the case that casts to its type.
      switch (RouteRequeuedFrame(f->Kind())) {
        case RequeueRoute::kStreamRetransmission:
          streamFramer_->AddFrameForRetransmission(std::static_pointer_cast<wire::StreamFrame>(f));
          break;
        case RequeueRoute::kControlFrames:
          packer_->QueueControlFrame(f, path.PathID());
          break;
        case RequeueRoute::kBlockedQueue:
          streamFramer_->PushBlockFrame(static_cast<const wire::BlockedFrame&>(*f));
          break;
        case RequeueRoute::kNewPathsFrame:
          // The old frame is not repeated: a new PATHS frame is requested, so the peer does not
          // get an outdated view.
          streamFramer_->AddPathsFrameForTransmission(path.PathID());
          break;
        case RequeueRoute::kWindowUpdateIfCurrent: {
          auto& wu = static_cast<const wire::WindowUpdateFrame&>(*f);
          auto window = flowControlManager_->GetReceiveWindow(wu.StreamID);
          // An update below the current window has been overtaken by a larger one and is dropped:
          // with the window at 65536, an offset of 49152 is not resent but 65536 is. A stream
          // whose window can't be found gets none either.
          if (window.ok() && wu.ByteOffset >= *window) packer_->QueueControlFrame(f, path.PathID());
          break;
        }
        case RequeueRoute::kDatagramRetransmission:
          RequeueDatagramFrame(f);
          break;
        case RequeueRoute::kDrop:
          break;
      }
    }
  }
  // Before the loss moves them to the retransmission queue, where the mark goes with them.
  handler.MarkInflightRequeued();
  handler.SetInflightAsLost();
  if (clean) handler.CleanInflightPackets();
  handler.CleanReinjectPackets();
  ScheduleSending();
}

std::string Session::DumpPathInfo(Path& p, const std::string& trigger, const std::string& state) {
  const base::Time now = clock_.Now();
  auto& h = p.SentPacketHandler();
  const auto& rtt = *p.RTTStats();
  const ackhandler::DebugSentPacket dbg = h.GetDebugStatistics();
  const ackhandler::LossRateStats loss = h.GetLossRateStats();
  const ackhandler::LossTimes lt = h.GetLossTime();
  // Every time in the line is converted against the one `now` read at the top, the same instant
  // the elapsed time at its end is counted from.
  auto at = [&](base::Time t) { return ClockText(clock_, now, t); };
  const bool allow = p.SendingAllowed();
  return base::Sprintf(
      "***WARNING***: CID %x PathID %v ifName:%v CheckLatestRTT:%v Redundant:%v (%v-%v) %s %s; "
      "history %d tlp %d rto %d reinject %d/%d alarm %d allowSending %v "
      "lossRate:%.4f(%d/%d) pingContOk %d; SRTT %v LatestSRTT %v LatestRTT %v LatestRecordRTT "
      "%v CongestionMinRTT %v MdevRTT %v; LastTimer %v LastAckTime %v LossAlarm[%v %v] TlpAlarm "
      "%v Alarm %v LastActive %v LastSend %v LastDatagramSend %v; LastRetransmittableSend %v; "
      "elapse %v",
      connectionID_, p.PathID(), p.NIC(), p.CheckLatestRTT(), p.RedundantPath(),
      p.LocalAddr().String(),
      p.Conn().RemoteAddr().String(), trigger, state, dbg.HistoryPackets, dbg.TlpCount,
      dbg.RtoCount, dbg.LatestReinject, dbg.ReinjectPackets, p.AlarmCount(), allow,
      PathHealth::LossRate(loss.latestSend, loss.latestLoss), loss.latestLoss, loss.latestSend,
      p.Health().ContOkCount(), rtt.SmoothedRTT(), rtt.LatestSmoothedRTT(), rtt.LatestRTT(),
      rtt.LatestRecordRTT(), rtt.CongestionMinRTT(), rtt.MeanDeviation(), at(base::Time()),
      at(h.GetLastAckTime()), at(lt.lastLossAlarm), at(lt.lossTime), at(h.GetTlpAlarmTimeout()),
      at(h.GetAlarmTimeout()), at(p.LastNetworkActivityTime()), at(h.GetLastSendTime()),
      at(h.GetLastDatagramSendTime()), at(h.GetLastRetransmittablePacketSendTime()),
      now - p.LastNetworkActivityTime());
}

std::string Session::DumpCandidatePathsRTT() {
  std::string out =
      base::Sprintf("CID %x Scheduler:%s(LastPathID %d nrSwitches %d) Candidate Paths: ",
                    connectionID_, ToString(scheduler_->Policy()), scheduler_->LastPathID(),
                    nrSwitches_);
  auto l = pathSet_.Read();
  for (const auto& [id, p] : l->paths) {
    // Path 0 is left out, and so is any path whose state is not usable.
    if (id == 0 || !IsUsable(p->State())) continue;
    const auto& r = *p->RTTStats();
    out += base::Sprintf(
        "PathID %d ifName:%v SRTT:%v LatestSRTT:%v LatestRTT:%v LatestRecordRTT:%v "
        "CongestionMinRTT:%v MinRTT:%v Mdev:%v LatestMdev:%v LatestJitter:%v; ",
        id, p->NIC(), r.SmoothedRTT(), r.LatestSmoothedRTT(), r.LatestRTT(), r.LatestRecordRTT(),
        r.CongestionMinRTT(), r.MinRTT(), r.MeanDeviation(), r.LatestMeanDeviation(),
        r.LatestJitter());
  }
  return out;
}

std::string Session::DumpSignalEnablePath(Path& p) {
  return base::Sprintf("CID %x Signal Enable PathID %d ifName:%v state:%d", connectionID_,
                       p.PathID(), p.NIC(), Value(p.State()));
}

// Begins the close but leaves the path in the table, so HandleClosePathFrame can still look it up
// afterwards; CleanUpEndedPath removes it later. An unknown ID is the only error. Closing a closed
// path repeats the steps and succeeds, and the two flags affect only what is logged.
base::Error Session::ClosePath(protocol::PathID id, bool noteIfClosed, bool noteLater) {
  const base::Time now = clock_.Now();
  auto l = pathSet_.Write();
  auto it = l->paths.find(id);
  if (it == l->paths.end()) {
    return base::Error::New(base::Sprintf("CID %x Close unknown PathID %v", connectionID_, id));
  }
  Path& p = *it->second;
  if (noteIfClosed && p.State() == kPathClosed) {
    LOG_DEBUG("CID %x PathID %v already closed ?", connectionID_, id);
  }
  pathSet_.NoReuse().Mark(id, now);
  // With health closed first, State() already reports the path closed by the time its queue is
  // disabled and its task is asked to end, so SendProbe sends nothing more on it.
  p.Health().Close(now);
  p.SendQueue().Disable();
  p.RTTStats()->OnConnectionMigration();
  p.RequestClose();
  if (noteLater && perspective_ == protocol::PerspectiveClient) {
    LOG_INFO("CID %x should sent ClosePathFrame of PathID %d to remote later", connectionID_, id);
  }
  return {};
}

// Does less than ClosePath: health is closed and the RTT statistics are reset, but the send queue,
// the path's task and the record of used IDs are left alone. An unknown ID is only logged.
void Session::SetPathSendingForbidden(protocol::PathID id) {
  auto l = pathSet_.Write();
  LOG_ERROR("CID %x Set PathID %d Closing", connectionID_, id);
  auto it = l->paths.find(id);
  if (it == l->paths.end()) {
    LOG_DEBUG("CID %x Close unknown PathID %v", connectionID_, id);
    return;
  }
  it->second->Health().Close(clock_.Now());
  it->second->RTTStats()->OnConnectionMigration();
}

void Session::QueueFrameForPeer(ackhandler::FramePtr f) {
  packer_->QueueControlFrame(std::move(f), 0);
  // Queuing alone sends nothing, so the loop is asked to send.
  ScheduleSending();
}

size_t Session::ControlFramesQueued() const { return packer_->ControlFramesQueued(); }

}  // namespace quic
