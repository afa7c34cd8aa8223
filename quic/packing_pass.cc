// The send pass over every enabled path: lost packets are put back first, then for each
// packet the scheduler's policy picks the path (or, for Redundant, the paths) that carries
// it, the packet is packed for that path and handed to its send queue, and the pass ends when
// the policy gives no path or the chosen path has nothing to pack; the paths that got nothing
// then carry the pending acknowledgements.
//
// The policy runs on copies of the enabled-path lists, taken under the paths read lock and
// kept alive for the call, with the lock released: its questions to the streams (ECF's queue
// length) take their own locks, and the paths lock must never be taken twice. The pass never
// offers itself another trigger, so a pass that found no path leaves the loop idle.
#include "base/log.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/utils/log.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

class SessionSchedulerView final : public SchedulerSession {
 public:
  explicit SessionSchedulerView(Session& s) : s_(s) {}
  // Never waits: a full queue drops the request, the next decision asks again.
  void SignalStopSendingPackets(SchedulerPath& path) override { s_.stopPath_.TrySend(path.ID()); }
  void AddSwitch() override { ++s_.nrSwitches_; }
  protocol::ByteCount PendingStreamBytes() override {
    protocol::ByteCount n = 0;
    auto p0 = s_.Path0();
    const protocol::PacketNumber acked = p0 ? p0->LargestAcked() : 0;
    (void)s_.streamsMap_->Iterate([&](StreamImpl& st) -> base::Result<bool> {
      n += st.LenOfDataForWriting(0, acked).first;
      return true;
    });
    return n;
  }
  // Streams that do not count toward the connection window leave it where it started, so it
  // alone would bound BLEST by a window that limits nothing: their own windows count.
  protocol::ByteCount SendWindowSize() override {
    auto p0 = s_.Path0();
    const protocol::PacketNumber acked = p0 ? p0->LargestAcked() : 0;
    std::vector<protocol::StreamID> writing;
    (void)s_.streamsMap_->Iterate([&](StreamImpl& st) -> base::Result<bool> {
      if (st.LenOfDataForWriting(0, acked).first > 0) writing.push_back(st.StreamID());
      return true;
    });
    if (writing.empty()) return s_.flowControlManager_->RemainingConnectionWindowSize();
    return s_.flowControlManager_->SendWindowSizeOf(writing);
  }
  protocol::ByteCount ConnectionBytesSent() override {
    return s_.flowControlManager_->GetConnectionBytesSent();
  }
  base::Duration MinSwitchPathRTT() const override {
    return s_.connectionParameters_->GetMinSwitchPathRTT();
  }
  double SwitchPathTolerance() const override {
    return s_.connectionParameters_->GetSwitchPathTolerance();
  }
  bool AutoSwitch() const override { return s_.connectionParameters_->AutoSwitch(); }

 private:
  Session& s_;
};

void Session::CopyEnabledPaths(std::vector<std::shared_ptr<Path>>& enabled,
                               std::vector<std::shared_ptr<Path>>& sorted) const {
  enabled.clear();
  sorted.clear();
  auto l = pathSet_.Read();
  for (protocol::PathID id : l->enabled) {
    if (auto it = l->paths.find(id); it != l->paths.end()) enabled.push_back(it->second);
  }
  for (const SortedPath& sp : l->sorted) {
    if (auto it = l->paths.find(sp.id); it != l->paths.end()) sorted.push_back(it->second);
  }
}

base::Time Session::PacketTime() const {
  const int64_t t = packetTimeNanos_.load(std::memory_order_relaxed);
  return t != 0 ? base::Time::FromNanos(t) : clock_.Now();
}

base::Error Session::PathSendPacket(Path& path, bool& sent) {
  sent = false;
  if (auto ack = path.GetAckFrame(PacketTime())) {
    packer_->QueueControlFrame(ack, path.PathID());
    if (auto sw = path.GetStopWaitingFrame(streamFramer_->HasFramesForRetransmission())) {
      packer_->QueueControlFrame(sw, path.PathID());
    }
  } else if (streamFramer_->HasFramesForRetransmission()) {
    if (auto sw = path.GetStopWaitingFrame(true)) packer_->QueueControlFrame(sw, path.PathID());
  }
  QueueFramerControlFrames(path);
  auto packed = packer_->PackPacket(path);
  if (!packed.ok()) return packed.error();
  if (!*packed) return AckRemainingPaths();
  path.CountSent((*packed)->raw.Len());
  if (base::Error e = SendPackedPacketFast(path, std::move(**packed))) return e;
  scheduler_->AddQuota(path.PathID());
  sent = true;
  return {};
}

base::Error Session::AckRemainingPaths() {
  std::vector<std::shared_ptr<Path>> enabled, sorted;
  CopyEnabledPaths(enabled, sorted);
  for (auto& p : enabled) {
    if (!IsUsable(p->State())) {
      if (base::Error e = AckDegradedPath(*p)) return e;
      continue;
    }
    auto ack = p->GetAckFrame(PacketTime());
    if (!ack) continue;
    if (auto sw = p->GetStopWaitingFrame(false)) packer_->QueueControlFrame(sw, p->PathID());
    packer_->QueueControlFrame(ack, p->PathID());
    auto packed = packer_->PackAckPacket(*p);
    if (!packed.ok()) return packed.error();
    p->CountSent(packed->raw.Len());
    if (base::Error e = SendPackedPacketFast(*p, std::move(*packed))) return e;
  }
  peerBlocked_ = false;
  return {};
}

base::Error Session::PackingPass() {
  std::vector<std::shared_ptr<Path>> enabled, sorted;
  CopyEnabledPaths(enabled, sorted);
  std::vector<SchedulerPath*> enabledView, sortedView;
  for (auto& p : enabled) {
    p->SetLeastUnacked(p->SentPacketHandler().GetLeastUnacked());
    enabledView.push_back(p.get());
  }
  for (auto& p : sorted) sortedView.push_back(p.get());
  SessionSchedulerView view(*this);
  // A packet's gates, ACK and sent record read the time once, in its round.
  struct PacketTimeScope {
    std::atomic<int64_t>& t;
    ~PacketTimeScope() { t.store(0, std::memory_order_relaxed); }
  } packetTimeScope{packetTimeNanos_};

  // Every pass ends: each round either sends a packet (bounded by the paths' windows and
  // queues) or stops.
  for (;;) {
    packetTimeNanos_.store(clock_.Now().Nanos(), std::memory_order_relaxed);
    // Only a round that took lost packets back may pass a path's gates: carried over, one loss
    // would let the rest of the pass ignore every window and pacer.
    bool retransmission = false;
    Path* lostPath = nullptr;
    for (auto& p : enabled) {
      if (!IsUsable(p->State())) continue;
      bool found = false;
      while (auto r = p->SentPacketHandler().DequeuePacketForRetransmission()) {
        found = true;
        lostPath = p.get();
        if (utils::Debug()) {
          LOG_DEBUG("\tDequeueing retransmission of packet 0x%x from path %d", r->PacketNumber,
                    p->PathID());
        }
        bool handshakeResent = false;
        base::Error err;
        if ((r->EncryptionLevel == protocol::EncryptionUnencrypted ||
             r->EncryptionLevel == protocol::EncryptionSecure) &&
            HandshakeComplete()) {
          // Its handshake messages are not resent; a client's stream data sent under the
          // initial keys still has to arrive, so it goes out again under the new ones.
          QueueFramesAfterHandshake(*p, *r);
          retransmission = true;
          continue;
        }
        QueueRetransmission(*p, *r, handshakeResent, err);
        if (err) return err;
        retransmission = true;
      }
      if (found) break;
    }
    SchedulerPaths sp{enabledView, sortedView};
    SchedulerSelection sel = scheduler_->SelectPath(
        sp, view, retransmission, streamFramer_->HasFramesForRetransmission(), lostPath);
    bool sent = false;
    // A probe asks the probed path for an answer; once the frames it took back left on
    // another path, nothing on the probed one can give it, and its silence proves nothing.
    bool carriedByLostPath = false;
    if (scheduler_->Policy() == SchPolicy::kRedundant) {
      if (sel.paths.empty()) {
        ++novalidPath_;
        return AckRemainingPaths();
      }
      for (SchedulerPath* sp1 : sel.paths) {
        if (sp1->State() == PathState::kClosed) continue;
        bool one = false;
        if (base::Error e = PathSendPacket(static_cast<Path&>(*sp1), one)) return e;
        sent = sent || one;
        carriedByLostPath = carriedByLostPath || (one && sp1 == lostPath);
      }
    } else {
      if (!sel.path) {
        ++novalidPath_;
        return AckRemainingPaths();
      }
      Path& chosen = static_cast<Path&>(*sel.path);
      if (base::Error e = PathSendPacket(chosen, sent)) return e;
      carriedByLostPath = sent && &chosen == lostPath;
      if (chosen.SendQueue().WouldBlock()) {
        if (chosen.PathID() == 0) {
          sendBlocked_ = true;
        } else {
          chosen.WantSendQueueRoom();
        }
      }
    }
    if (sent && lostPath && !carriedByLostPath) lostPath->SentPacketHandler().ForgetUnansweredProbe();
    if (!sent) return {};
  }
}

std::vector<SchedulerPath*> Session::SelectDatagramPaths(const SchedulerPaths& paths) {
  SessionSchedulerView view(*this);
  return scheduler_->SelectDatagramFlowPath(paths, view);
}

}  // namespace quic
