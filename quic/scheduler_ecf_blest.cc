// The two model-based policies. Both find the lowest-RTT candidate (best) and the lowest-RTT
// candidate that may send (second-best); when the best is blocked they decide whether the
// second-best is worth using now or whether waiting for the best finishes sooner: ECF by the
// earliest-completion inequalities with hysteresis, BLEST by whether the second path would
// block the send window for longer than the best path needs.
//
// The products are RTT nanoseconds times bytes (times the ECF weight): they are taken in
// 128 bits and saturate, where 64 bits would wrap on a large queue.
#include <algorithm>

#include "quic/scheduler.h"

namespace quic {
namespace {

using U128 = unsigned __int128;

U128 MulSat(U128 a, U128 b) {
  if (a == 0 || b == 0) return 0;
  const U128 max = ~static_cast<U128>(0);
  return a > max / b ? max : a * b;
}

uint64_t Nanos(base::Duration d) { return d.Nanos() > 0 ? static_cast<uint64_t>(d.Nanos()) : 0; }

}  // namespace

SchedulerPath* Scheduler::SelectECFOrBLEST(const SchedulerPaths& p, SchedulerSession& s,
                                           bool retrans, bool streamRetrans, SchedulerPath* lost) {
  SchedulerPath* out = nullptr;
  if (PathZeroOrShortcut(p, retrans, streamRetrans, lost, out)) return out;

  SchedulerPath* best = nullptr;
  SchedulerPath* second = nullptr;
  base::Duration lowerRTT, secondLowerRTT;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    const base::Duration rtt = x->RTT().smoothed;
    if (!lowerRTT.IsZero() && rtt.IsZero()) continue;
    if (rtt.IsZero() && QuotaSkips(*x, best)) continue;
    if (rtt >= lowerRTT) {
      if ((secondLowerRTT.IsZero() || rtt < secondLowerRTT) && x->SendingAllowed()) {
        second = x;
        secondLowerRTT = rtt;
      }
      if (!rtt.IsZero() && !lowerRTT.IsZero() && best != nullptr) continue;
    }
    best = x;
    lowerRTT = rtt;
  }

  if (best == nullptr) return second;
  // A lost packet may pass the window, never the tracked-packet limit: past it the path's
  // handler refuses the packet and the session ends.
  if (retrans && !best->HasTooManyOutstanding(best->AllowTrackedSentPackets())) return best;
  if (best->SendingAllowed()) return best;
  if (second == nullptr) return nullptr;
  return policy_ == SchPolicy::kECF ? DecideECF(s, *best, *second) : DecideBLEST(s, *best, *second);
}

SchedulerPath* Scheduler::DecideECF(SchedulerSession& s, SchedulerPath& best,
                                    SchedulerPath& second) {
  const U128 queue = s.PendingStreamBytes();
  const SchedulerRTT rb = best.RTT(), rs = second.RTT();
  const U128 lowerRTT = Nanos(rb.smoothed), secondLowerRTT = Nanos(rs.smoothed);
  const U128 cwndBest = best.CongestionWindow(), cwndSecond = second.CongestionWindow();
  const U128 delta = std::max(Nanos(rb.meanDeviation), Nanos(rs.meanDeviation));
  if (beta_ == 0) beta_ = kDefaultECFBeta;
  const U128 beta = beta_;

  const U128 lhs = MulSat(lowerRTT, std::max(queue, cwndBest) + cwndBest);
  const U128 rhs = MulSat(cwndBest, secondLowerRTT + delta);
  if (MulSat(lhs, beta) >= MulSat(rhs, beta + waiting_)) {
    waiting_ = 0;
    return &second;
  }
  // Waiting pays only when the queue would take the second path longer than the best path's
  // next two round trips. A sender's queue is mostly the rest of one write, below a window:
  // counted as a whole window it made every slower path wait, and the slower link stayed idle.
  if (MulSat(cwndSecond, 2 * lowerRTT + delta) >= MulSat(secondLowerRTT, queue)) {
    return &second;
  }
  waiting_ = 1;
  return nullptr;
}

SchedulerPath* Scheduler::DecideBLEST(SchedulerSession& s, SchedulerPath& best,
                                      SchedulerPath& second) {
  const uint64_t bestUs = Nanos(best.RTT().smoothed) / 1000;
  // A best path without an RTT sample of a microsecond or more gives no ratio: wait for it.
  if (bestUs == 0) return nullptr;
  const U128 rtts = (Nanos(second.RTT().smoothed) / 1000) / bestUs;
  const U128 growth = rtts == 0 ? 0 : rtts * (rtts - 1) / 2;
  const U128 x = MulSat(2, MulSat(best.CongestionWindow(), rtts) + MulSat(growth, kBlestMSS));

  // The bandwidth term wraps on purpose when the connection has sent more than the estimate:
  // the remaining window then wins.
  const uint64_t bwTerm = best.BandwidthEstimate() / 8 - s.ConnectionBytesSent();
  const U128 window = std::min<uint64_t>(s.SendWindowSize(), bwTerm);
  const U128 used = static_cast<U128>(second.BytesInFlight()) + kBlestMSS;
  const U128 avail = window > used ? window - used : 0;
  return avail >= x ? &second : nullptr;
}

}  // namespace quic
