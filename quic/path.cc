#include "quic/path.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/select.h"
#include "quic/config.h"
#include "quic/congestion/olia_sender.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/internal/utils/log.h"
#include "quic/qerr/errors.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"

namespace quic {

base::Time PathTimerDeadline(base::Time now, base::Time idle, base::Time ack, base::Time loss) {
  base::Time d = idle;
  if (!ack.IsZero() && ack < d) d = ack;
  if (!loss.IsZero() && loss < d) d = loss;
  if (!(now + kPathTimerMin < d)) return now + kPathTimerMin;
  if (now + kPathTimerMax < d) return now + kPathTimerMax;
  return d;
}

Path::Path(PathSession& session, protocol::PathID id, std::shared_ptr<Connection> conn,
           PathOptions options)
    : sess_(session),
      id_(id),
      conn_(std::move(conn)),
      clock_(session.Clock()),
      priority_(options.priority),
      nic_(std::move(options.nic)),
      redundant_(options.redundant),
      lineType_(options.lineType),
      checkLatestRTT_(options.checkLatestRTT),
      checkPathParams_(options.checkPathParams),
      congestionControl_(std::move(options.congestionControl)),
      // Path 0 is built without the failure-check parameters.
      health_(id == 0 ? kPathOK : kPathCandidate,
              id == 0 ? handshake::CheckPathParams{} : session.GetConfig().CheckPathConfig),
      timer_(clock_) {}

Path::~Path() {
  RequestClose();
  task_.Join();
}

uint8_t Path::Priority() const {
  std::shared_lock l(mu_);
  return priority_;
}

void Path::ApplyPeerPathInfo(uint8_t priority, std::string peerLocalAddr, std::string peerNIC) {
  std::unique_lock l(mu_);
  priority_ = priority;
  peerLocalAddr_ = std::move(peerLocalAddr);
  peerNIC_ = std::move(peerNIC);
}

std::string Path::NIC() const {
  std::shared_lock l(mu_);
  // A gateway knows its client's interface names only from their PATH_INFO.
  return sess_.Perspective() == protocol::PerspectiveServer ? peerNIC_ : nic_;
}

void Path::Setup() {
  const Config& cfg = sess_.GetConfig();
  auto& params = sess_.Params();
  const handshake::CheckPathParams check = cfg.CheckPathConfig;

  rttStats_ = std::make_shared<congestion::RTTStats>();
  rttStats_->SetLatestRecordRTT(base::Duration::Seconds(60));
  rttStats_->SetCongestionMinRTT(base::Duration::Seconds(60));
  rttStats_->SetLatestRTTSampleInterval(check.LatestRttSampleInterval);
  rttStats_->SetMinDelayUntilLost(cfg.MinDelayUntilLost.Nanos() > 0 ? cfg.MinDelayUntilLost
                                                                    : params.GetMinDelayUntilLost());
  rttStats_->SetMaxDelayUntilFailed(cfg.MaxDelayUntilFailed.Nanos() > 0
                                        ? cfg.MaxDelayUntilFailed
                                        : params.GetMaxDelayUntilFailed());
  rttStats_->SetTimeReorderingFraction(cfg.TimeReorderingFraction > 0
                                           ? cfg.TimeReorderingFraction
                                           : params.GetTimeReorderingFraction());

  const std::string configured = congestionControl_.value_or(cfg.CongestionControl);
  std::string cc = configured;
  if (const char* env = std::getenv("CONGESTION_CONTROL"); env && *env) cc = env;
  const double gain = check.OuterCwndGain;
  if (cc.empty()) {
    LOG_INFO("CID %x PathID %d use default(bbr) congestion control, outerGain:%.2f",
             sess_.ConnectionID(), id_, gain);
  } else if (cc == "none") {
    LOG_INFO("CID %x PathID %d disable congestion control, outerGain:%.2f", sess_.ConnectionID(),
             id_, gain);
  } else {
    LOG_INFO("CID %x PathID %d use %v congestion control, outerGain:%.2f", sess_.ConnectionID(),
             id_, cc, gain);
  }
  // Either name asks for OLIA; the handler then runs it whatever the effective name says,
  // and the path's sender joins the session's coupled group under its ID.
  std::shared_ptr<congestion::OliaSender> olia;
  if (configured == "olia" || cc == "olia") {
    olia = congestion::NewOliaSender(sess_.OliaSenders(), id_, clock_, rttStats_, 32, 2500, gain);
  }
  const bool disableReinject = params.DisableReinject() || cfg.DisableReinject;
  sentPacketHandler_ = ackhandler::NewSentPacketHandler(
      rttStats_, olia, cc,
      [this](base::Time sendTime, uint32_t rtoCount) {
        return sess_.OnPathRTO(*this, sendTime, rtoCount);
      },
      gain, clock_);
  sentPacketHandler_->SetFromConfig(sess_.ExtendedOptions(), sess_.Perspective());
  sentPacketHandler_->DisableReinject(disableReinject);
  sendQueue_ = std::make_unique<quic::SendQueue>(*conn_, sess_.TotalTxBytesCounter());
  disablePacing_ = params.DisablePacing() || cfg.DisablePacing;
  LOG_INFO(
      "CID %x PathID %d maxDelayUntilFailed:%v minDelayUntilLost:%v timeReorderingFraction:%v "
      "disableReinject:%v disablePacing:%v (config:%v, handshake:%v)",
      sess_.ConnectionID(), id_, rttStats_->MaxDelayUntilFailed(), rttStats_->MinDelayUntilLost(),
      rttStats_->TimeReorderingFraction(), disableReinject, disablePacing_, cfg.DisablePacing,
      params.DisablePacing());
  receivedPacketHandler_ = ackhandler::NewReceivedPacketHandler(clock_, rttStats_);
  lastNetworkActivityTime_.store(clock_.Now().Nanos(), std::memory_order_relaxed);
  open_.store(true, std::memory_order_release);
  writer_ = base::Spawn("path-writer", [this] {
    if (base::Error e = sendQueue_->Run()) {
      LOG_WARN("CID %x PathID %d send queue ended: %v", sess_.ConnectionID(), id_, e);
    }
  });
  task_ = base::Spawn("path", [this] { Run(); });
}

void Path::RequestClose() { closeChan_.TrySend(true); }

base::Duration Path::IdleTimeout() const {
  if (!sess_.HasCryptoSetup()) return base::Duration::Seconds(1);
  if (!Open() || (id_ == 0 && !sess_.HandshakeComplete())) return sess_.GetConfig().HandshakeTimeout;
  return sess_.Params().GetIdleConnectionStateLifetime();
}

void Path::MaybeResetTimer() {
  if (!RearmsTimer()) return;
  // The loop acts on a firing only while the path is usable; a demoted path's alarms (its
  // loss alarm stays in the past once its data moved elsewhere) would only wake it in vain.
  const bool usable = State() == kPathOK;
  timerArmedUsable_.store(usable, std::memory_order_relaxed);
  if (!usable) {
    timer_.Stop();
    return;
  }
  const base::Time now = clock_.Now();
  base::Time loss = base::Time::FromNanos(lossAlarm_.load(std::memory_order_relaxed));
  // The loop checks the failure alarm after every event; on a silent path with a full window
  // the next event may be the 100 ms ACK tick, which would come that much late. An instant
  // the timer has fired since was checked then; one a re-arm overtook fires now, once.
  const base::Time sw = base::Time::FromNanos(switchAlarm_.load(std::memory_order_relaxed));
  const bool switchDue = !sw.IsZero() && lastTimerFire_ < sw;
  if (switchDue && (loss.IsZero() || sw < loss)) loss = sw;
  base::Time deadline =
      PathTimerDeadline(now, LastNetworkActivityTime() + IdleTimeout(),
                        base::Time::FromNanos(ackAlarm_.load(std::memory_order_relaxed)), loss);
  if (switchDue && !(now < sw)) deadline = now;
  timer_.Reset(deadline);
}

void Path::Run() {
  LOG_WARN("CID %x Start run PathID %d, ifName:%v", sess_.ConnectionID(), id_, NIC());
  sess_.PathTaskStarted();
  base::Select sel(clock_);
  const int kClose = sel.Add(closeChan_);
  const int kSent = sel.Add(sentPacket_);
  const int kTimer = sel.Add(timer_);
  // Path 0's send queue room is watched by the loop itself.
  const int kRoom = sel.Add(sendQueue_->Available());
  for (;;) {
    if (closeChan_.TryRecv()) break;
    MaybeResetTimer();
    sel.Enable(kRoom, id_ != 0 && wantSendQueueRoom_.load(std::memory_order_acquire));
    const int i = sel.Wait();
    if (i == kRoom) {
      sendQueue_->Available().TryRecv();
      if (wantSendQueueRoom_.exchange(false)) sess_.OfferSendTrigger();
      continue;
    }
    if (i == kClose) {
      closeChan_.TryRecv();
      break;
    }
    if (i == kSent) {
      sentPacket_.TryRecv();
      continue;
    }
    if (i == kTimer) {
      timer_.Chan().TryRecv();
      timer_.SetRead();
      lastTimerFire_ = clock_.Now();
      timerCnt_.fetch_add(1, std::memory_order_relaxed);
      // Hand the firing to the loop, or make room for the next wake; else drop it.
      if (!sess_.OfferPathTimer(id_)) sentPacket_.TryRecv();
    }
  }
  timer_.Stop();
  LOG_WARN("CID %x Close PathID %d ifName:%v", sess_.ConnectionID(), id_, NIC());
  sendQueue_->Close();
  writer_.Join();
  open_.store(false, std::memory_order_release);
  if (!sess_.Closed()) sess_.OfferCleanPath(id_);
  runClosed_.Close();
  LOG_WARN("CID %x Close PathID %d ifName:%v done", sess_.ConnectionID(), id_, NIC());
}

bool Path::IsUnawaitedPingReply(const ackhandler::FrameList& frames) {
  if (frames.empty() || !frames.front() || frames.front()->Kind() != wire::FrameKind::kPing) {
    return false;
  }
  const auto& ping = static_cast<const wire::PingFrame&>(*frames.front());
  return ping.Code == wire::kPingReply && !health_.AwaitsReply(ping.SeqID);
}

base::Error Path::HandlePacketImpl(ReceivedPacket& p, bool& opened) {
  if (!Open()) return {};
  const wire::PublicHeader& hdr = p.publicHeader;
  UnpackedPacket unpacked;
  const base::Error unpackErr = sess_.GetUnpacker().Unpack(p, unpacked);
  const size_t bytes = p.buffer.Len();
  if (utils::Debug()) {
    if (!unpackErr) {
      LOG_DEBUG("<- Reading packet 0x%x (%d bytes) for connection %x on path %x, %s",
                hdr.PacketNumber, bytes, hdr.ConnectionID, id_,
                protocol::EncryptionLevelString(unpacked.encryptionLevel));
    } else {
      LOG_DEBUG("<- Reading packet 0x%x (%d bytes) for connection %x on path %x",
                hdr.PacketNumber, bytes, hdr.ConnectionID, id_);
    }
  }
  if (unpackErr) return unpackErr;
  sess_.NoteOpenedAt(unpacked.encryptionLevel);
  rcvdBytes_.fetch_add(bytes + protocol::DatagramHeaderOverhead, std::memory_order_relaxed);
  rcvdPackets_.fetch_add(1, std::memory_order_relaxed);
  const ackhandler::FrameList& frames = unpacked.frames;
  const bool tracked = ackhandler::ShouldTrackFrame(frames);
  uint8_t kind = 255;
  if (!frames.empty() && frames[0]) {
    if (frames[0]->Kind() == wire::FrameKind::kStream) kind = 0;
    if (frames[0]->Kind() == wire::FrameKind::kDatagramFlow) kind = 1;
  }
  const protocol::ByteCount size = bytes + protocol::DatagramHeaderOverhead;
  // A replay (from anyone, on any socket) is acknowledged again but is neither activity nor
  // handled again: it would hide a dead path and re-apply old control frames.
  if (tracked && receivedPacketHandler_->IsDuplicate(hdr.PacketNumber)) {
    return receivedPacketHandler_->ReceivedPacket(
        hdr.PacketNumber, size, ackhandler::HasRetransmittableFrames(frames), kind);
  }
  // A PING reply goes untracked, so its number cannot tell a replay: it counts only while its
  // probe still waits for an answer.
  if (!tracked && IsUnawaitedPingReply(frames)) {
    return receivedPacketHandler_->ReceivedDatagramPacket(size, kind);
  }
  opened = true;
  if (!p.rcvTime.IsZero()) lastArrival_ = p.rcvTime;

  const bool isNew = hdr.PacketNumber > largestRcvdPacketNumber_;
  lastRcvdPacketNumber_ = hdr.PacketNumber;
  if (isNew) largestRcvdPacketNumber_ = hdr.PacketNumber;
  if (ackhandler::ShouldUpdateRcvTime(frames) && !p.rcvTime.IsZero()) {
    lastNetworkActivityTime_.store(p.rcvTime.Nanos(), std::memory_order_relaxed);
    sentPacketHandler_->ResetLatestReinject();
  }
  if (!tracked) {
    (void)receivedPacketHandler_->ReceivedDatagramPacket(size, kind);
  } else if (base::Error e = receivedPacketHandler_->ReceivedPacket(
                 hdr.PacketNumber, size, ackhandler::HasRetransmittableFrames(frames), kind)) {
    return e;
  }
  // Follow the peer's address only for an authenticated packet newer than any before, so a
  // replayed or forged datagram from elsewhere cannot redirect the path.
  if (isNew && unpacked.encryptionLevel >= protocol::EncryptionSecure &&
      !p.remoteAddr.Equal(conn_->RemoteAddr())) {
    LOG_INFO("CID %x PathID %v update remote addr from %v to %v", sess_.ConnectionID(), id_,
             conn_->RemoteAddr().String(), p.remoteAddr.String());
    conn_->SetCurrentRemoteAddr(p.remoteAddr);
  }
  return sess_.HandleFrames(frames, *this);
}

std::shared_ptr<wire::AckFrame> Path::GetAckFrame(base::Time now) {
  auto ack = receivedPacketHandler_->GetAckFrame(now);
  if (ack) {
    ack->PathID = id_;
    ack->clock = &clock_;
  }
  return ack;
}

void Path::SendAckFrame() {
  if (id_ == 0 && sess_.GetEnablePathNum() > 1) return;
  if (State() == kPathClosed) return;
  if (IsUsable(State())) {
    auto ack = GetAckFrame();
    auto updates = sess_.GetWindowUpdates(false);
    if (ack || !updates.empty()) {
      if (auto sw = sentPacketHandler_->GetStopWaitingFrame(false)) {
        sess_.Packer().QueueControlFrame(sw, id_);
      }
      if (ack) sess_.Packer().QueueControlFrame(ack, id_);
      for (const auto& u : updates) {
        auto f = std::make_shared<wire::WindowUpdateFrame>();
        f->StreamID = u.StreamID;
        f->ByteOffset = u.Offset;
        sess_.Packer().QueueControlFrame(f, id_);
      }
      const char* label = nullptr;
      base::Result<std::optional<PackedPacket>> packed = std::optional<PackedPacket>{};
      if (ack) {
        timerAckCnt_.fetch_add(1, std::memory_order_relaxed);
        label = "ack";
        auto r = sess_.Packer().PackAckPacket(*this);
        if (r.ok()) {
          packed = std::optional<PackedPacket>(std::move(*r));
        } else {
          packed = r.error();
        }
      } else if (SendingStreamPacketAllowed()) {
        timerWufCnt_.fetch_add(1, std::memory_order_relaxed);
        label = "window update";
        packed = sess_.Packer().PackPacket(*this);
      }
      if (label) {
        if (!packed.ok()) {
          LOG_WARN("CID %x PathID %v pack %s packet err: %v", sess_.ConnectionID(), id_, label,
                   packed.error());
        } else if (*packed) {
          if (base::Error e = sess_.SendPackedPacketFast(*this, std::move(**packed))) {
            LOG_WARN("CID %x PathID %v send %s packet err: %v", sess_.ConnectionID(), id_, label,
                     e);
          }
        }
      }
    }
    sentPacketHandler_->DetectLostPackets();
    sess_.AckStepHealth(*this);
  } else {
    if (base::Error e = sess_.AckDegradedPath(*this)) {
      LOG_WARN("CID %x PathID %v send %s packet err: %v", sess_.ConnectionID(), id_, "ack", e);
    }
    sess_.ProbeFromAckStep(*this);
  }
  FlushSentPackets();
}

void Path::FlushSentPackets() {
  if (!sentPacketHandler_ || !RearmsTimer()) return;
  const int64_t ack = receivedPacketHandler_->GetAlarmTimeout().Nanos();
  const int64_t loss = sentPacketHandler_->GetAlarmTimeout().Nanos();
  bool wake = std::exchange(sentSinceSignal_, false);
  // A path restored (or demoted) since the task last armed its timer: the task re-arms.
  wake |= (State() == kPathOK) != timerArmedUsable_.load(std::memory_order_relaxed);
  wake |= ackAlarm_.exchange(ack, std::memory_order_relaxed) != ack;
  wake |= lossAlarm_.exchange(loss, std::memory_order_relaxed) != loss;
  // Each arrival moves the instant later; a timer armed for an earlier one fires once in vain
  // and re-arms, so the task is woken only when the instant comes before its deadline (by more
  // than the least re-arm, which the deadline would not come nearer than anyway), or when a
  // firing's re-arm may have read the instant before this one. An instant passed on a path
  // left usable wakes nothing: the re-arm would not take it, and a wake at every pass would
  // keep moving a deadline under 5 ms ahead to 5 ms from now, so it would never fire.
  const base::Time sw = FastSwitchAlarmAt();
  switchAlarm_.store(sw.Nanos(), std::memory_order_relaxed);
  if (!sw.IsZero()) {
    const base::Time now = clock_.Now();
    const base::Time deadline = timer_.Deadline();
    wake |= (now < sw && sw + kPathTimerMin < deadline) || !(now < deadline);
  }
  if (wake) sentPacket_.TrySend(true);
}

base::Time Path::FastSwitchAlarmAt() {
  if (!sess_.FastSwitchingPolicy() || State() != kPathOK) return {};
  auto& h = *sentPacketHandler_;
  if (h.GetBytesInFlight() == 0 && !h.HasUnansweredProbe()) return {};
  return SilentAlarmFrom();
}

base::Time Path::SilentAlarmFrom() const {
  // A peer that demoted its side of the path answers with probe requests alone, which are no
  // activity; failing this side on that silence would demote a live path at both ends.
  base::Time heard = LastNetworkActivityTime();
  if (heard.Before(lastArrival_)) heard = lastArrival_;
  const congestion::RTTStats& rtt = *rttStats_;
  return FastSwitchAlarmFrom(heard, rtt.MinDelayUntilLost(), rtt.MaxDelayUntilFailed(),
                             rtt.SmoothedRTT(), rtt.MeanDeviation(), rtt.TimeReorderingFraction());
}

bool Path::MaybeAlarm() { return FastSwitchAlarmHolds(false); }

bool Path::MaybeAlarmOnCheck() { return FastSwitchAlarmHolds(true); }

bool Path::FastSwitchAlarmHolds(bool checkingNow) {
  auto& h = *sentPacketHandler_;
  const base::Time now = clock_.Now();
  // A probe that moved the path's packets away leaves the history empty, yet nothing answered
  // them: only a path whose sends were all answered is idle, and only its silence proves nothing.
  const bool unanswered = h.HasUnansweredProbe();
  if (!h.HasSentPackets() && !unanswered) TouchNetworkActivity(now);
  // Packets read but not handled yet may be this path's: after the loop itself was held up,
  // the silence would be judged without the arrivals that end it. It is judged once they are.
  if (sess_.ReceivedPacketsWaiting()) return false;
  // Only tracked datagram packets stamp the datagram send time, so on a path that carries
  // streams alone the alarm could never fire: their sends count as well.
  base::Time lastSend = h.GetLastDatagramSendTime();
  if (lastSend.Before(h.GetLastRetransmittablePacketSendTime())) {
    lastSend = h.GetLastRetransmittablePacketSendTime();
  }
  if (checkingNow && (h.GetBytesInFlight() > 0 || unanswered) && lastSend.Before(now)) {
    lastSend = now;
  }
  return !(lastSend < SilentAlarmFrom());
}

bool Path::SendingAllowed() { return SendingAllowedFor(redundant_); }

bool Path::SendingAllowedFor(bool ignoreWindow) {
  if (sendQueue_->WouldBlock()) return false;
  if (!disablePacing_ && !sentPacketHandler_->HasPacingBudget(sess_.PacketTime())) {
    base::Time t = sentPacketHandler_->TimeUntilSend();
    sess_.SetPacingDeadline(t.IsZero() ? kSendImmediatelyDeadline : t);
    return false;
  }
  if (!Open()) return false;
  return sentPacketHandler_->SendingAllowed(ignoreWindow, allowTrackedSentPackets_);
}

bool Path::SendingStreamPacketAllowed() {
  if (!sentPacketHandler_->HasTooManyOutstanding(allowTrackedSentPackets_) &&
      !sendQueue_->WouldBlock()) {
    return true;
  }
  ++disallowed_;
  return false;
}

bool Path::RedSendingAllowed() {
  if (!IsUsable(State())) return false;
  if (sentPacketHandler_->HasTooManyOutstanding(allowTrackedSentPackets_) ||
      sendQueue_->WouldBlock()) {
    ++disallowed_;
    return false;
  }
  return true;
}

bool Path::RedWindowSendingAllowed() { return RedSendingAllowed() && SendingAllowedFor(false); }

bool Path::SendingDatagramFlowAllowed() {
  if (sendQueue_->WouldBlock()) {
    ++disallowed_;
    return false;
  }
  return Open();
}

void Path::WantSendQueueRoom() {
  if (id_ == 0 || wantSendQueueRoom_.exchange(true)) return;
  sentPacket_.TrySend(true);  // the task re-reads the flag before it waits again
}

PathFigures Path::Figures() const {
  PathFigures f;
  f.pathID = id_;
  f.state = Value(State());
  f.nic = NIC();
  f.localAddr = conn_->LocalAddr().String();
  f.remoteAddr = conn_->RemoteAddr().String();
  f.sentBytes = sentBytes_.load(std::memory_order_relaxed);
  f.sentPackets = sentPackets_.load(std::memory_order_relaxed);
  f.rcvdBytes = rcvdBytes_.load(std::memory_order_relaxed);
  f.rcvdPackets = rcvdPackets_.load(std::memory_order_relaxed);
  if (rttStats_) f.smoothedRTT = rttStats_->SmoothedRTT();
  return f;
}

}  // namespace quic
