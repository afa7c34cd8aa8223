// The event loop: one task that owns the session's state. It waits on every source at once
// with a rotating start, so a busy receive queue cannot starve the ACK tick, the session timer
// or the path timers. After each event it runs the send pass, the time-outs and clean-up.
#include <ctime>

#include "base/log.h"
#include "base/select.h"
#include "quic/debug_stats_config.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/path.h"
#include "quic/path_manager.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"
#include "quic/session_deadlines.h"

namespace quic {

namespace {
// "2006-01-02 15:04:05.000000" in UTC.
std::string WallText(base::WallTime t) {
  const int64_t ns = t.UnixNanos();
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return base::Sprintf("%s.%06d", buf, (ns - int64_t{secs} * 1000000000) / 1000);
}
}  // namespace

SessionTiming Session::Timing() const {
  SessionTiming t;
  t.handshakeComplete = HandshakeComplete();
  t.keepAlive = config_.KeepAlive;
  t.keepAlivePingSent = keepAlivePingSent_.load(std::memory_order_relaxed);
  t.handshakeTimeout = config_.HandshakeTimeout;
  t.idleTimeout = connectionParameters_->GetIdleConnectionStateLifetime();
  t.sessionCreationTime = sessionCreationTime_;
  t.lastNetworkActivityTime = lastNetworkActivityTime_;
  t.tooManyUndecryptableTime = receivedTooManyUndecryptablePacketsTime_;
  t.undecryptableQueued = !undecryptablePackets_.Empty();
  t.pacingDeadline = pacingDeadline_;
  return t;
}

void Session::MaybeResetTimer() {
  SessionDeadline d = NextSessionDeadline(Timing());
  if (d.pacing) ++pacingTimerCnt_;
  timer_.Reset(WithPath0Alarm(WithDatagramDeadline(d.at)));
}

void Session::RunCryptoStream() {
  if (base::Error e = cryptoSetup_->HandleCryptoStream()) {
    // A closing session ends the crypto stream with its close error: no failure of its own.
    if (closeOnce_.load()) {
      LOG_DEBUG("CID %x HandleCryptoStream err: %v", connectionID_, e);
    } else {
      LOG_ERROR("CID %x HandleCryptoStream err: %v", connectionID_, e);
      CloseLocal(e);
    }
  }
  LOG_INFO("CID %x Client SDK Version:%s", connectionID_, connectionParameters_->GetClientVersion());
}

base::Error Session::Run() {
  // The loop's turn, let go only while it waits: a reader that finds it free runs the
  // receive step in the loop's place (RunReceivedOrWake).
  std::unique_lock turn(loopTurn_);
  loopThread_.store(std::this_thread::get_id());
  cryptoTask_ = base::Spawn("crypto", [this] { RunCryptoStream(); });
  base::Ticker housekeeping(clock_, kHousekeepingTick);
  base::Ticker statsTicker(clock_, SampleReportInterval());
  const DebugStatsConfig debugConfig = ReadDebugStatsConfig(LOG_ENABLED(kDebug));
  const bool debugDumps = debugConfig.interval.Nanos() > 0;
  base::Ticker debugTicker(clock_, debugConfig.interval);
  if (debugDumps) {
    LOG_INFO("======start debug stats for CID %x interval %v seconds, keep debug: %v =====",
             connectionID_, static_cast<double>(debugConfig.interval.Nanos()) / 1e9, debugConfig.keep);
  }

  base::Select sel(clock_);
  const int kClose = sel.Add(closeChan_);
  const int kCleanPath = sel.Add(pathSet_.CleanUpWake());
  const int kAck = sel.Add(pathSendAckTimer_);
  const int kTimer = sel.Add(timer_);
  const int kSend = sel.Add(sendingScheduled_);
  const int kPathTimer = sel.Add(pathTimers_);
  const int kPacket = sel.Add(receivedPackets_);
  const int kAead = sel.Add(*aeadChanged_);
  const int kHousekeeping = sel.Add(housekeeping);
  const int kStats = sel.Add(statsTicker);
  const int kDebugDump = sel.Add(debugTicker);
  const int kLoopCall = sel.Add(loopCalls_);
  const int kEnablePath = sel.Add(enablePath_);
  const int kStopPath = sel.Add(stopPath_);
  auto path0 = Path0();
  loopPath0_ = path0.get();
  // A full send queue stops the send pass; its writer's signal resumes it.
  const int kSendQueue = sel.Add(path0->SendQueue().Available());
  sel.Enable(kSendQueue, false);

  base::Error result;
  for (;;) {
    if (auto c = closeChan_.TryRecv()) {
      result = HandleClose(*c);
      break;
    }
    ++runLoops_;
    MaybeResetTimer();
    sel.Enable(kSendQueue, sendBlocked_ && path0->Open());
    turn.unlock();
    const int i = sel.Wait();
    turn.lock();
    std::shared_ptr<Path> timerPath;
    bool afterEvent = true;
    if (i == kClose) {
      continue;  // taken at the top
    } else if (i == kCleanPath) {
      for (protocol::PathID id : pathSet_.TakeCleanUps()) {
        DelStreamRedPath(id);
        CleanUpEndedPath(id);
      }
    } else if (i == kAck) {
      pathSendAckTimer_.Chan().TryRecv();
      AckStep();
    } else if (i == kTimer) {
      // A reader that ran the loop's work may have re-armed the timer since it fired.
      if (!timer_.Chan().TryRecv()) continue;
      timer_.SetRead();
      ++timerCnt_;
      OnDatagramTimer();
      MaybeRunPath0Alarm(clock_.Now());
    } else if (i == kSend) {
      // One send pass serves every trigger pending now.
      while (sendingScheduled_.TryRecv()) ++sendingSchedCnt_;
    } else if (i == kPathTimer) {
      if (auto id = pathTimers_.TryRecv()) {
        auto p = PathByID(*id);
        if (p && p->State() == kPathOK && *id != 0) timerPath = p;
      }
    } else if (i == kPacket) {
      const uint64_t handledBefore = triggerRcvCnt_;
      // Empty when a reader handled the packets while the loop waited for its turn.
      auto p = receivedPackets_.TryRecv();
      if (!p) continue;
      afterEvent = HandleReceived(std::move(*p));
      JudgeDeferredRTOs(triggerRcvCnt_ - handledBefore);
    } else if (i == kAead) {
      auto level = aeadChanged_->TryRecv();
      if (level) {
        OnAeadChanged(*level);
      } else if (aeadChanged_->IsClosed()) {
        handshakeComplete_.store(true, std::memory_order_release);
        handshakeChan_.Close();
        handshakeOutcome_.Complete();
        if (perspective_ == protocol::PerspectiveClient) AnnounceFinalKeys();
        if (pathManager_) pathManager_->SignalHandshakeCompleted();
        sel.Enable(kAead, false);
        readersMayRun_ = true;
      }
    } else if (i == kSendQueue) {
      path0->SendQueue().Available().TryRecv();
    } else if (i == kEnablePath) {
      if (auto id = enablePath_.TryRecv()) HandleEnablePath(*id);
    } else if (i == kStopPath) {
      if (auto id = stopPath_.TryRecv()) HandleStopPath(*id);
    } else if (i == kHousekeeping) {
      housekeeping.Chan().TryRecv();
      auto l = pathSet_.Read();
      for (auto& [id, p] : l->paths) p->SentPacketHandler().GarbageReinjectPackets();
    } else if (i == kStats) {
      statsTicker.Chan().TryRecv();
      ReportStats();
      continue;
    } else if (i == kDebugDump) {
      debugTicker.Chan().TryRecv();
      OnDebugTick(debugConfig);
      continue;
    } else if (i == kLoopCall) {
      if (auto call = loopCalls_.TryRecv()) (*call)();
      continue;
    }
    if (afterEvent) AfterEventSteps(std::move(timerPath));
  }
  readersMayRun_ = false;
  loopPath0_ = nullptr;
  housekeeping.Stop();
  pathSendAckTimer_.Stop();
  ReportStats();
  LOG_WARN("CID %x stop report stats", connectionID_);
  statsTicker.Stop();
  if (debugDumps) LOG_INFO("======CID %x received stopDebug, stop debug stats=====", connectionID_);
  debugTicker.Stop();
  return result;
}

void Session::OnAeadChanged(protocol::EncryptionLevel level) {
  // Each packet gets one try with the new keys; with the final keys, one that fails is forged
  // or broken and is dropped (anyone on the path can send packets with our connection ID).
  if (level == protocol::EncryptionForwardSecure || level == protocol::EncryptionDisabled) {
    finalKeysInUse_ = true;
  }
  receivedTooManyUndecryptablePacketsTime_ = base::Time();
  for (ReceivedPacket& p : undecryptablePackets_.TakeAll()) {
    rcvTotalPackets_.fetch_add(1, std::memory_order_relaxed);
    totalRxBytes_.fetch_add(p.buffer.Len() + protocol::DatagramHeaderOverhead,
                            std::memory_order_relaxed);
    // Never block on our own queue.
    if (!receivedPackets_.TrySend(std::move(p))) rcvDropPackets_.fetch_add(1);
  }
  handshakeChan_.TrySend(HandshakeEvent{level, {}});
}

void Session::AfterEventSteps(std::shared_ptr<Path> timerPath) {
  const base::Time now = clock_.Now();
  size_t pathCount;
  {
    auto l = pathSet_.Read();
    pathCount = l->paths.size();
  }
  if (timerPath) {
    timerPath->CountAlarm();
    base::Time alarm = timerPath->SentPacketHandler().GetAlarmTimeout();
    const bool gaveUp = !alarm.IsZero() && alarm < now && timerPath->SentPacketHandler().OnAlarm();
    ApplyPendingRTOEffects();
    // A path the RTO gave up on holds data the peer still waits for: the other paths carry it.
    if (gaveUp) SendInflightFromRemainingPaths(*timerPath, false);
  }
  // Without any path there is nothing to send or ping, but the time-outs must still end the
  // session, and a stale pacing deadline must not keep the timer firing.
  if (pathCount == 0) {
    pacingDeadline_ = base::Time();
  } else {
    if (KeepAliveDue(Timing(), now)) {
      auto l = pathSet_.Read();
      // A PING handed to the control-frame queue is dropped there, so the keep-alive goes
      // out as a probe the peer answers; the answer is what counts as activity here.
      for (auto& [id, p] : l->paths) SendProbe(*p);
      keepAlivePingSent_.store(true, std::memory_order_relaxed);
    }
    MaybeSchedulePings(now);
    ++triggerSendCnt_;
    {
      auto l = pathSet_.Read();
      for (auto& [id, p] : l->paths) p->SendQueue().BeginBurst();
    }
    if (base::Error e = SendPass()) {
      LOG_ERROR("CID %x send packet err: %v", connectionID_, e);
      CloseLocal(e);
    }
    {
      auto l = pathSet_.Read();
      for (auto& [id, p] : l->paths) {
        p->SendQueue().EndBurst();
        p->FlushSentPackets();
      }
    }
    CheckSwitchAlarms();
  }
  const SessionTiming t = Timing();
  if (base::Error e = SessionTimeoutError(t, now, t.undecryptableQueued)) {
    if (e.Code() == qerr::HandshakeTimeout) {
      LOG_ERROR("CID %x creationTime:%v handshakeTimeout:%v", connectionID_,
                WallText(clock_.WallNow() + (sessionCreationTime_ - now)), config_.HandshakeTimeout);
    } else if (e.Code() == qerr::NetworkIdleTimeout) {
      LOG_ERROR("CID %x networkActivityTime:%v idleTimeout:%v", connectionID_,
                WallText(clock_.WallNow() + (lastNetworkActivityTime_ - now)), t.idleTimeout);
    }
    CloseLocal(e);
  }
  CollectStreamGarbage();
  CollectDatagramFlowGarbage(now);
}

void Session::OnStreamFinished(protocol::StreamID id) { streamsMap_->QueueFinished(id); }

// Only the streams that reported themselves finished are looked at.
void Session::CollectStreamGarbage() {
  (void)streamsMap_->CollectFinished([this](StreamImpl& s) -> base::Result<bool> {
    LOG_DEBUG("CID %x StreamID %v %s", connectionID_, s.StreamID(), s.LogStreamInfos());
    if (base::Error e = streamsMap_->RemoveStreamLocked(s.StreamID())) return e;
    flowControlManager_->RemoveStream(s.StreamID());
    return true;
  });
}

}  // namespace quic
