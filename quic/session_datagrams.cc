// The session's side of datagram flows: the flows map and send queue it owns, received
// DATAGRAM_FLOW frames handed to their flows, the send step that packs queued frames (lost
// tracked ones first) one per packet, the flows' release timers folded into the session timer,
// and the periodic clean-up of finished flows and stale reassemblies.
//
// Flows handed to the application keep the session alive: a flow's Write or Close after the
// session ended must still find the queue it writes to.
#include "base/log.h"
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
  datagramFlowsMap_ = std::make_unique<DatagramFlowsMap>(
      o, *connectionParameters_, clock_, [this](protocol::DatagramFlowID id) {
        DatagramFlowImpl::Options fo;
        fo.redundant = config_.SchMode == kRedundantSchMode;
        fo.enablePathStats = config_.EnableStreamDatagramFlowPathStats;
        fo.enableEnhancedDatagram = connectionParameters_->EnableEnhancedDatagram();
        fo.enableSinglePathSmoothing = connectionParameters_->EnableSinglePathSmoothing();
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

base::Error Session::SendDatagramFlow() {
  while (datagramFlowQueue_->Available()) {
    // One path until the scheduler picks among several; a full send queue leaves the rest
    // queued for the writer's signal.
    auto path = Path0();
    if (!path || !path->Open() || !path->SendQueueAvailable()) return {};
    DatagramFramePtr f = datagramFlowQueue_->Get();
    if (!f) return {};
    if (f->EnhancementPresent) {
      // A resent frame's stamp is stale: it goes out without one.
      if (f->Timestamp != 0) {
        f->EnhancementPresent = false;
      } else {
        f->Timestamp = static_cast<uint32_t>(static_cast<uint64_t>(clock_.WallNow().UnixNanos() / 1000000));
      }
    }
    if (auto sw = path->GetStopWaitingFrame(false)) packer_->QueueControlFrame(sw, path->PathID());
    auto packed = packer_->PackDatagramFlow(f, *path);
    if (!packed.ok()) {
      LOG_ERROR("packDatagram err:%v", packed.error());
      continue;
    }
    (void)SendPackedDatagramPacketFast(*path, std::move(*packed));
    if (config_.EnableStreamDatagramFlowPathStats) {
      if (auto flow = datagramFlowsMap_->GetDatagramFlow(f->FlowID)) {
        flow->UpdatePathStats(path->PathID(), 0, f->DataLen());
      }
    }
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
