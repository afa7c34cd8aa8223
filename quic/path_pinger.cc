/*
 * Pairs ping replies with their probes and turns the outcome into recovery and candidate signals.
 * SendPing stores the send time under a wrapping 16-bit ID, OnReply consumes that entry, and Sweep
 * drops entries left unanswered. contOkCnt_ picks the ring slot to write and, once incremented,
 * the position where CheckIfPathOk starts.
 */
#include "quic/path_pinger.h"

#include <algorithm>

namespace quic {

uint16_t PathPinger::SendPing(base::Time now) {
  uint16_t seq = sequence_++;
  awaiting_[seq] = now;
  return seq;
}

base::Duration PathPinger::AnswerWindow(base::Duration smoothedRTT,
                                        base::Duration maxRttDisableAggregation) {
  base::Duration w = smoothedRTT.IsZero() ? base::Duration::Milliseconds(500)
                                          : smoothedRTT + base::Duration::Milliseconds(50);
  return std::max(maxRttDisableAggregation, w);
}

PingReplyResult PathPinger::OnReply(uint16_t seq, base::Time now, const PingReplyContext& ctx) {
  PingReplyResult r;
  auto it = awaiting_.find(seq);
  if (it == awaiting_.end()) return r;
  base::Time sent = it->second;
  // Erased before the window test, so a late reply uses up its probe too.
  awaiting_.erase(it);
  r.matched = true;
  r.rtt = now - sent;

  if (now.Before(sent + AnswerWindow(ctx.smoothedRTT, ctx.maxRttDisableAggregation))) {
    r.inTime = true;
    contOkSeq_[contOkCnt_ % kRingSize] = seq;
    minRtt_ = std::min(minRtt_, r.rtt);
    ++totalOkCnt_;
    ++contOkCnt_;
    checkSeqPos_ = contOkCnt_ % kRingSize;
  } else {
    contOkSeq_.fill(0);
    contOkCnt_ = 0;
    checkSeqPos_ = 0;
  }

  base::Duration waiting = ctx.minWaitingWhenPathFailed;
  if (ctx.isHighLossRate && ctx.lossRate > 0) {
    waiting = std::max(waiting, ctx.maxWaitingWhenPathFailed);
  }
  // The ring test runs last: its sort is a side effect the other conditions must guard.
  if (IsDegraded(ctx.state) && now.After(ctx.potentiallyFailedTime + waiting) && CheckIfPathOk()) {
    r.recovered = true;
    Reset();
  }
  // totalOkCnt_ survives late replies and Reset, so the five answers need not be consecutive.
  r.enableCandidate = ctx.state == PathState::kCandidate && totalOkCnt_ >= 5;
  return r;
}

void PathPinger::Sweep(base::Time now) {
  std::erase_if(awaiting_, [&](const auto& e) { return (e.second + kSweepAge).Before(now); });
}

bool PathPinger::CheckIfPathOk() {
  // Unused slots are 0 and sort to the front: after IDs 100 to 109, slots 10 to 19 hold them and
  // checkSeqPos_ is 10.
  std::sort(contOkSeq_.begin(), contOkSeq_.end());
  int pos = checkSeqPos_ % kRingSize;
  for (int i = 1; i < kConsecutiveNeeded; ++i) {
    uint16_t prev = contOkSeq_[(pos + i - 1) % kRingSize];
    uint16_t cur = contOkSeq_[(pos + i) % kRingSize];
    // Nine comparisons cover ten slots; the cast lets 0 follow 65535.
    if (cur != static_cast<uint16_t>(prev + 1)) return false;
  }
  return true;
}

void PathPinger::Reset() {
  minRtt_ = kInitialMinRtt;
  contOkSeq_.fill(0);
  checkSeqPos_ = 0;
  contOkCnt_ = 0;
}

}  // namespace quic
