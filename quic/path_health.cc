/*
 * Turns ping replies, peer-reported RTTs, retransmission timeouts and ACK-step measurements into
 * path state changes, and hands the follow-up work back as HealthEffects instead of doing it here.
 * Demotions go through DemoteFromOk, which stamps the failure time that later ping replies are
 * judged against. CheckDemotion moves nothing: it asks for a stop, which StopSendingPackets
 * carries out as a separate step. The free functions work out the fast-switching alarm and the
 * ping schedule from their arguments alone.
 */
#include "quic/path_health.h"

#include <algorithm>

#include "quic/scheduler.h"

namespace quic {

base::Time PathHealth::PotentiallyFailedTime() const {
  std::lock_guard l(mu_);
  return potentiallyFailedTime_;
}

uint16_t PathHealth::SendPing(base::Time now) {
  std::lock_guard l(mu_);
  return pinger_.SendPing(now);
}

void PathHealth::SweepPing(base::Time now) {
  std::lock_guard l(mu_);
  pinger_.Sweep(now);
}

bool PathHealth::AwaitsReply(uint16_t seq) const {
  std::lock_guard l(mu_);
  return pinger_.AwaitsReply(seq);
}

int PathHealth::ContOkCount() const {
  std::lock_guard l(mu_);
  return pinger_.ContOkCnt();
}

uint64_t PathHealth::TotalOkCount() const {
  std::lock_guard l(mu_);
  return pinger_.TotalOkCnt();
}

base::Duration PathHealth::PingMinRTT() const {
  std::lock_guard l(mu_);
  return pinger_.MinRtt();
}

// The swap comes first and picks the winner: of two callers that both saw an ok path, one gets
// true, stamps the time and clears the pinger. The loser must report no change.
bool PathHealth::DemoteFromOk(PathState to, base::Time now) {
  if (!state_.CompareExchange(PathState::kOk, to)) return false;
  std::lock_guard l(mu_);
  potentiallyFailedTime_ = now;
  pinger_.Reset();
  return true;
}

// Takes mu_ itself, and std::mutex is not recursive, so call it without the lock held.
void PathHealth::ClearAfterRecovery() {
  isHighLossRate_.store(false, std::memory_order_release);
  std::lock_guard l(mu_);
  pinger_.Reset();
}

HealthEffects PathHealth::OnPingReply(uint16_t seq, base::Time now, base::Duration smoothedRTT,
                                      bool client) {
  HealthEffects e;
  // One read serves both as the pinger's context and as the expected value of the swap below. If
  // Close runs in between, the swap finds kClosed and the recovery is dropped.
  const PathState seen = state_.Load();
  PingReplyResult r;
  {
    std::lock_guard l(mu_);
    PingReplyContext ctx;
    ctx.smoothedRTT = smoothedRTT;
    ctx.maxRttDisableAggregation = params_.MaxRttDisableAggregation;
    ctx.state = seen;
    ctx.potentiallyFailedTime = potentiallyFailedTime_;
    ctx.isHighLossRate = isHighLossRate_.load(std::memory_order_acquire);
    ctx.lossRate = params_.LossRate;
    ctx.minWaitingWhenPathFailed = params_.MinWaitingWhenPathFailed;
    ctx.maxWaitingWhenPathFailed = params_.MaxWaitingWhenPathFailed;
    r = pinger_.OnReply(seq, now, ctx);
  }
  if (!r.matched) return e;
  e.rttSample = r.inTime;
  e.rtt = r.rtt;
  if (r.recovered && state_.CompareExchange(seen, PathState::kOk)) {
    isHighLossRate_.store(false, std::memory_order_release);
    e.changed = true;
    e.resetLossRateStats = true;
    e.clearLatestRecordRTT = true;
    e.schedulePaths = true;
    e.trigger = "PING";
    e.stateText = "potentiallyOK";
    e.report = true;
    e.candidatesLine = true;
  }
  e.askEnable = client && r.enableCandidate;
  return e;
}

// Below 600 s the path recovers or is offered for enabling, from 600 s to 1800 s inclusive it
// counts as high loss, and above that as failed.
HealthEffects PathHealth::OnPeerRTT(base::Duration rtt, base::Time now, bool canDemote) {
  HealthEffects e;
  const PathState seen = state_.Load();
  if (rtt < kPeerRTTRecoverBelow) {
    if (seen == PathState::kCandidate) {
      e.offerEnable = true;
      return e;
    }
    // A closed path's queue is disabled and its task is ending: only degraded paths recover.
    if (!IsDegraded(seen) || !state_.CompareExchange(seen, PathState::kOk)) return e;
    ClearAfterRecovery();
    e.changed = true;
    e.resetLossRateStats = true;
    e.clearLatestRecordRTT = true;
    e.trigger = "Received";
    e.stateText = "potentiallyOK";
    e.candidatesLine = true;
    return e;
  }
  if (seen != PathState::kOk) return e;
  // With no path to take over, the state stays ok and only a log line is asked for. Its text is
  // the same for both bands, so 600 s also reads "potentiallyFailed".
  if (!canDemote) {
    e.trigger = "Received";
    e.stateText = "potentiallyFailed";
    e.doNothing = true;
    return e;
  }
  const bool failed = rtt > kPeerRTTFailedAbove;
  if (!DemoteFromOk(failed ? PathState::kPotentiallyFailed : PathState::kHighLossRate, now)) {
    return e;
  }
  if (!failed) {
    isHighLossRate_.store(true, std::memory_order_release);
    e.resetLossRateStats = true;
  }
  e.changed = true;
  e.trigger = "Received";
  e.stateText = failed ? "potentiallyFailed" : "highLossRate";
  e.candidatesLine = true;
  e.requeueInflight = true;
  e.resetRTTStats = true;
  return e;
}

// Leaves requeueInflight false, unlike the other demotions, because the caller queues everything
// when it sees changed. The probe matters because a reply to it can count towards recovery in
// OnPingReply.
HealthEffects PathHealth::OnRTO(base::Time now, bool exempt, bool nothingReceived,
                                bool canDemote) {
  HealthEffects e;
  if (exempt || !nothingReceived || !canDemote) return e;
  if (!DemoteFromOk(PathState::kPotentiallyFailed, now)) return e;
  e.changed = true;
  e.trigger = "RTO";
  e.stateText = "potentiallyFailed";
  e.report = true;
  e.candidatesLine = true;
  e.resetRTTStats = true;
  e.sendProbe = true;
  e.schedulePaths = true;
  return e;
}

// CheckDemotion may ask for a stop on several ACK steps before one is carried out. A request that
// finds the path no longer ok returns empty effects.
HealthEffects PathHealth::StopSendingPackets(base::Time now) {
  HealthEffects e;
  if (!DemoteFromOk(PathState::kPotentiallyFailed, now)) return e;
  e.changed = true;
  e.trigger = "Actively";
  e.stateText = "potentiallyFailed";
  e.report = true;
  e.candidatesLine = true;
  e.schedulePaths = true;
  e.requeueInflight = true;
  e.resetRTTStats = true;
  return e;
}

HealthEffects PathHealth::CheckDemotion(const DemotionFacts& f) const {
  HealthEffects e;
  if (f.redundant || !f.canDemote) return e;
  if (f.fastSwitching) {
    if (!f.alarm) return e;
    e.trigger = "MaybeAlarm";
  } else {
    if (!f.checkLatestRTT) return e;
    const base::Duration s = f.latestSmoothedRTT, r = f.latestRecordRTT;
    // A zero r means no recorded RTT and blocks the request. Otherwise s must exceed the threshold
    // and either product: with s = 151 ms, 60 ms × 2.5 = 150 ms is exceeded, which is enough even
    // if 120 ms × 1.5 = 180 ms is not.
    if (!(s > params_.MaxRttThreshold && r > base::Duration() &&
          (s.Nanos() > TruncatedProduct(f.congestionMinRTT, params_.MinRttFactor) ||
           s.Nanos() > TruncatedProduct(r, params_.LatestRttFactor)))) {
      return e;
    }
    e.trigger = "CheckLatestRTT";
  }
  e.stateText = "potentiallyFailed";
  e.report = true;
  e.requestStop = true;
  return e;
}

// Test and stamp share one lock, so two callers cannot both be told that the same interval is due.
bool PathHealth::LossStatsResetDue(base::Time now) {
  std::lock_guard l(mu_);
  if (now - lastResetLossRateStatsTime_ < params_.MinWaitingWhenPathFailed) return false;
  lastResetLossRateStatsTime_ = now;
  return true;
}

bool FastSwitchAlarm(base::Time lastActivity, base::Time lastDatagramSend,
                     base::Duration minDelayUntilLost, base::Duration maxDelayUntilFailed,
                     base::Duration smoothedRTT, base::Duration meanDeviation,
                     double timeReorderingFraction) {
  return !(lastDatagramSend < FastSwitchAlarmFrom(lastActivity, minDelayUntilLost,
                                                  maxDelayUntilFailed, smoothedRTT, meanDeviation,
                                                  timeReorderingFraction));
}

base::Time FastSwitchAlarmFrom(base::Time lastActivity, base::Duration minDelayUntilLost,
                               base::Duration maxDelayUntilFailed, base::Duration smoothedRTT,
                               base::Duration meanDeviation, double timeReorderingFraction) {
  // For an RTT of 100 ms, fraction 1.25 and deviation 20 ms this is 100 × 2.75 + 20 = 295 ms. A
  // cap of 200 ms then cuts it to 200 ms, but a cap below minDelayUntilLost is overruled by the
  // outer max.
  const base::Duration delay = std::max(
      minDelayUntilLost,
      base::Duration::Nanoseconds(TruncatedProduct(smoothedRTT, 1.5 + timeReorderingFraction)) +
          meanDeviation);
  // Silent for more than both the least delay and the capped one.
  return lastActivity + std::max(minDelayUntilLost, std::min(maxDelayUntilFailed, delay)) +
         base::Duration::Nanoseconds(1);
}

base::Error PathHealth::Enable() {
  if (!state_.CompareExchange(PathState::kCandidate, PathState::kOk)) {
    return base::Error::New("path alreadly enabled");
  }
  ClearAfterRecovery();
  return {};
}

// The exchange is unconditional, so a compare-and-exchange that still expects the earlier state
// fails from here on.
PathState PathHealth::Close(base::Time now) {
  PathState old = state_.Exchange(PathState::kClosed);
  std::lock_guard l(mu_);
  potentiallyFailedTime_ = now;
  pinger_.Reset();
  return old;
}

double PathHealth::LossRate(uint64_t sent, uint64_t lost) {
  // The minimum of 4 also keeps the divisor from being zero.
  if (sent < 4 || lost == 0) return 0;
  return static_cast<double>(lost) / static_cast<double>(sent);
}

bool CheckPingInterval(base::Time now, base::Time lastPingSchedTime) {
  return (now - lastPingSchedTime) > base::Duration::Nanoseconds(99'999'999);
}

PingDecision ShouldSendPing(const PingScheduleFacts& f) {
  // Tested first, so a forced ping ignores streams, flows, version and handshake. An idle lifetime
  // of 30 s forces one from 7.5 s after the last ping sent.
  if (f.now - f.lastPingSentTime >= f.idleLifetime / 4) return {true, true};
  if (CheckPingInterval(f.now, f.lastPingSchedTime) && (f.openStreams > 2 || f.openFlows >= 1) &&
      f.version >= 512 && f.handshakeComplete) {
    return {true, false};
  }
  return {};
}

}  // namespace quic
