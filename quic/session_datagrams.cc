// The session's side of datagram flows: the flows map and send queue it owns, received
// DATAGRAM_FLOW frames handed to their flows, the send step that packs queued frames (lost
// tracked ones first) one per packet, the flows' release timers folded into the session timer,
// and the periodic clean-up of finished flows and stale reassemblies.
//
// Flows handed to the application keep the session alive: a flow's Write or Close after the
// session ended must still find the queue it writes to.
#include "base/log.h"
#include "quic/datagram_flows_map.h"
#include "quic/datagram_send_step.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/scheduler.h"
#include "quic/session.h"

namespace quic {

namespace {
constexpr base::Duration kDatagramGarbageInterval = base::Duration::Milliseconds(500);
constexpr SchModeValue kRedundantSchMode = 255;
}  // namespace

void Session::SetupDatagramFlows() {
  datagramFlowQueue_ = std::make_unique<DatagramFlowQueue>(*this);
  DatagramFlowsMap::Options o;
  o.perspective = perspective_;
  o.connectionID = connectionID_;
  o.maxPeerFlows = config_.MaxPeerFlows != 0 ? config_.MaxPeerFlows : kDefaultMaxPeerFlows;
  // One bound on received datagram data not read yet, over all flows of the session.
  auto receiveBudget = std::make_shared<DatagramReceiveBudget>(kDatagramSessionReceiveBytes);
  datagramFlowsMap_ = std::make_unique<DatagramFlowsMap>(
      o, *connectionParameters_, clock_, [this, receiveBudget](protocol::DatagramFlowID id) {
        DatagramFlowImpl::Options fo;
        fo.redundant = SchMode() == kRedundantSchMode;
        fo.enablePathStats = config_.EnableStreamDatagramFlowPathStats;
        fo.enableEnhancedDatagram = connectionParameters_->EnableEnhancedDatagram();
        fo.enableSinglePathSmoothing = connectionParameters_->EnableSinglePathSmoothing();
        fo.sessionBudget = receiveBudget;
        return std::make_shared<DatagramFlowImpl>(*this, id, clock_, fo);
      });
  lastGarbageDatagramFlows_ = clock_.Now();
}

std::shared_ptr<DatagramFlow> Session::HandOutDatagramFlow(DatagramFlowPtr flow) {
  DatagramFlow* raw = flow.get();
  return std::shared_ptr<DatagramFlow>(
      raw, [flow = std::move(flow), self = self_.lock()](DatagramFlow*) mutable {
        flow.reset();
        self.reset();
      });
}

base::Result<std::shared_ptr<DatagramFlow>> Session::OpenDatagramFlow() {
  auto r = datagramFlowsMap_->OpenDatagramFlow();
  if (!r.ok()) return r.error();
  return HandOutDatagramFlow(std::move(*r));
}

base::Result<std::shared_ptr<DatagramFlow>> Session::AcceptDatagramFlow() {
  auto r = datagramFlowsMap_->AcceptDatagramFlow();
  if (!r.ok()) return r.error();
  return HandOutDatagramFlow(std::move(*r));
}

base::Error Session::QueueDatagramFrame(DatagramFramePtr frame) {
  return datagramFlowQueue_->AddAndWait(std::move(frame));
}

void Session::CloseDatagramFlows(const base::Error& err) { datagramFlowsMap_->CloseWithError(err); }

base::Error Session::HandleDatagramFlowFrame(wire::DatagramFlowFrame& f, Path& path) {
  const DelayDecision d = datagramFlowsMap_->CalcDelay(path.PathID(), f.Timestamp);
  auto flow = datagramFlowsMap_->GetOrOpenDatagramFlow(f.FlowID);
  if (!flow.ok()) return flow.error();
  if (!*flow) return {};
  (*flow)->UpdatePathStats(path.PathID(), f.DataLen(), 0);
  return (*flow)->AddDatagramFlowFrame(std::move(f), d.at, d.delayMs);
}

base::Error Session::SendPackedDatagramPacketFast(Path& path, PackedPacket packet) {
  // A refused datagram packet is dropped; the sender carries on.
  if (base::Error e = path.SentPacketHandler().SentDatagramPacket(SentRecord(packet, packet.flags))) {
    return e;
  }
  LogSentPacket(path, packet);
  path.NoteSentPacket();
  path.SendQueue().Send(connectionID_, path.PathID(), std::move(packet.raw));
  return {};
}

// The session as the datagram step sees it: the enabled paths copied once for the step (the
// loop alone enables and frees paths, so the copy stays current), the scheduler's datagram
// choice, and the packing and hand-over of one frame on one path.
class SessionDatagramSender final : public DatagramSendHooks {
 public:
  explicit SessionDatagramSender(Session& s) : s_(s) {
    s_.CopyEnabledPaths(enabled_, sorted_);
    for (auto& p : enabled_) enabledView_.push_back(p.get());
    for (auto& p : sorted_) sortedView_.push_back(p.get());
  }

  std::vector<SchedulerPath*> SelectDatagramPaths() override {
    return s_.SelectDatagramPaths(SchedulerPaths{enabledView_, sortedView_});
  }

  void SendDatagramOn(SchedulerPath& sp, const DatagramFramePtr& f) override {
    Path& path = static_cast<Path&>(sp);
    if (auto sw = path.GetStopWaitingFrame(false)) s_.packer_->QueueControlFrame(sw, path.PathID());
    auto packed = s_.packer_->PackDatagramFlow(f, path);
    if (!packed.ok()) {
      LOG_ERROR("packDatagram err:%v", packed.error());
      return;
    }
    (void)s_.SendPackedDatagramPacketFast(path, std::move(*packed));
    if (s_.config_.EnableStreamDatagramFlowPathStats) {
      if (auto flow = s_.datagramFlowsMap_->GetDatagramFlow(f->FlowID)) {
        flow->UpdatePathStats(path.PathID(), 0, f->DataLen());
      }
    }
    s_.scheduler_->AddQuota(path.PathID());
  }

  uint32_t StampNow() override {
    return static_cast<uint32_t>(static_cast<uint64_t>(s_.clock_.WallNow().UnixNanos() / 1000000));
  }

  // A path the scheduler refused for a full send queue gets its writer's signal, so the frames
  // left queued go out when room comes (path 0's signal is the loop's own).
  void WatchFullSendQueues() {
    for (auto& p : enabled_) {
      if (p->PathID() != 0 && p->SendQueue().WouldBlock()) p->WantSendQueueRoom();
    }
  }

 private:
  Session& s_;
  std::vector<std::shared_ptr<Path>> enabled_, sorted_;
  std::vector<SchedulerPath*> enabledView_, sortedView_;
};

base::Error Session::SendDatagramFlow() {
  if (!datagramFlowQueue_->Available()) return {};
  SessionDatagramSender sender(*this);
  const DatagramSendResult r = RunDatagramSendStep(*datagramFlowQueue_, sender);
  if (r.noPath) {
    sender.WatchFullSendQueues();
    // Only a pass that moved datagrams tries again at once: one that found no path would
    // otherwise spin the loop for as long as no path can take them.
    if (RetriggerAfterSendPass(datagramFlowQueue_->Available(), sendingScheduled_.Size() > 0,
                               r.frames > 0)) {
      ScheduleSending();
    }
    return AckRemainingPaths();
  }
  return {};
}

void Session::RequeueDatagramFrame(ackhandler::FramePtr f) {
  datagramFlowQueue_->PushDatagramFrame(std::static_pointer_cast<wire::DatagramFlowFrame>(std::move(f)));
}

base::Time Session::WithDatagramDeadline(base::Time sessionDeadline) const {
  std::optional<base::Time> d = datagramFlowsMap_->NextTimingDeadline();
  if (!d) return sessionDeadline;
  // The zero time would leave the timer stopped; a release due at once fires at once.
  base::Time at = d->IsZero() ? clock_.Now() : *d;
  return sessionDeadline.IsZero() || at.Before(sessionDeadline) ? at : sessionDeadline;
}

void Session::OnDatagramTimer() { datagramFlowsMap_->OnTimer(clock_.Now()); }

void Session::CollectDatagramFlowGarbage(base::Time now) {
  if (now - lastGarbageDatagramFlows_ <= kDatagramGarbageInterval) return;
  // A removal error only ends this round; the next one walks again.
  (void)datagramFlowsMap_->Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
    f.DropExpiredReassemblies(now);
    if (!f.Finished()) return {true, {}};
    const DatagramFlowImpl::Counters c = f.GetCounters();
    LOG_DEBUG(
        "CID %x DatagramFlowID %v Red %v, Write(req %d bytes %d drop %d), Read(total %d dup %d "
        "reasmOks %d drop %d bytes %d)",
        connectionID_, f.FlowID(), f.Redundant(), c.writeReqCnt, c.writeReqBytes, c.writeReqDrop,
        c.rcvTotalFrames, c.rcvDupFrames, c.rcvReasmOKs, c.rcvDropFrames, c.readBytes);
    if (base::Error e = datagramFlowsMap_->RemoveDatagramFlow(f.FlowID())) return {false, e};
    return {true, {}};
  });
  lastGarbageDatagramFlows_ = now;
}

}  // namespace quic
