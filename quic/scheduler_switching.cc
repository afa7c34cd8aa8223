// The policies that keep to one path or one class of paths (fast switching with tolerance,
// the two priority-class policies) and redundant sending on several paths at once.
#include <algorithm>

#include "quic/scheduler.h"

namespace quic {
namespace {

// The fast-switching figure of a path: the lower of its windowed smoothed and latest RTT.
base::Duration SwitchRTT(const SchedulerPath& p) {
  const SchedulerRTT r = p.RTT();
  return std::min(r.latestSmoothed, r.latest);
}

// Bandwidth classes of the redundant tracked-packet limit (bits per second).
constexpr congestion::Bandwidth kRedundantLowBW = 30ull << 20;
constexpr congestion::Bandwidth kRedundantMidBW = 100ull << 20;

int RedundantTrackedLimit(congestion::Bandwidth minBW) {
  if (minBW < kRedundantLowBW) return 500;
  if (minBW < kRedundantMidBW) return 2500;
  return 1250;
}

}  // namespace

SchedulerPath* Scheduler::SelectFastSwitching(const SchedulerPaths& p, SchedulerSession& s,
                                              bool retrans, bool datagram) {
  SchedulerPath* out = nullptr;
  if (PathZeroRule(p, retrans, Gate::kSending, out)) {
    return out;
  }
  int n = 0;
  SchedulerPath* best = nullptr;
  base::Duration bestV;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    ++n;
    const base::Duration v = SwitchRTT(*x);
    if (best == nullptr || bestV.IsZero() || bestV > v) {
      best = x;
      bestV = v;
    }
  }
  if (best == nullptr) return nullptr;

  SchedulerPath* current = best;
  if (lastPathID_ != 0) {
    for (SchedulerPath* x : p.enabled) {
      if (x->ID() == lastPathID_ && x->State() == PathState::kOk) current = x;
    }
  }
  const base::Duration currentV = SwitchRTT(*current);
  const bool stay = !s.AutoSwitch() || currentV < s.MinSwitchPathRTT();
  if (stay) {
    return CountSwitch(InternalSendingAllowed(*current, s, datagram, n) ? current : nullptr, s);
  }

  SchedulerPath* chosen = best;
  if (best != current) {
    const SchedulerRTT rb = best->RTT();
    // The deviation share is an arithmetic shift, so a negative deviation rounds down.
    const int64_t threshold =
        (rb.latestMeanDeviation.Nanos() >> 3) + TruncatedProduct(bestV, s.SwitchPathTolerance());
    if (currentV.Nanos() < threshold) chosen = current;
  }
  if (chosen != current && n > 1 && CheckIfStopSendingPackets(*current, s)) return nullptr;
  return CountSwitch(InternalSendingAllowed(*chosen, s, datagram, n) ? chosen : nullptr, s);
}

SchedulerPath* Scheduler::SelectPriorityBased(const SchedulerPaths& p, SchedulerSession& s,
                                              bool retrans, bool datagram) {
  SchedulerPath* out = nullptr;
  if (PathZeroRule(p, retrans, Gate::kStreamPacket, out)) {
    return out;
  }
  const int32_t floor = ignorePotentiallyFailed_ ? 60 : 61;
  primary_.clear();
  backup_.clear();
  for (SchedulerPath* x : p.prioritySorted) {
    if (x->ID() == 0 || Value(x->State()) < floor) continue;
    (x->Priority() >= 128 ? backup_ : primary_).push_back(x);
  }
  const std::vector<SchedulerPath*>* list = !primary_.empty()  ? &primary_
                                            : !backup_.empty() ? &backup_
                                                               : nullptr;
  if (list == nullptr) return nullptr;
  SchedulerPath* chosen = policy_ == SchPolicy::kPriorityBasedBonding
                              ? InnerPriorityBasedBonding(*list, s, retrans, datagram)
                              : InnerPriorityBasedFastSwitching(*list, s, retrans, datagram);
  return CountSwitch(chosen, s);
}

SchedulerPath* Scheduler::InnerPriorityBasedBonding(const std::vector<SchedulerPath*>& list,
                                                    SchedulerSession& s, bool retrans,
                                                    bool datagram) {
  for (size_t i = 0; i < list.size(); ++i) {
    SchedulerPath& x = *list[i];
    if (i + 1 < list.size()) {
      if (x.RTT().latestSmoothed > x.CheckPathParams().MaxRttDisableAggregation) continue;
      if (!(datagram && ignorePotentiallyFailed_) && CheckIfStopSendingPackets(x, s)) continue;
    }
    if ((!retrans && !x.SendingAllowed()) || x.HasTooManyOutstanding(x.AllowTrackedSentPackets())) {
      continue;
    }
    return &x;
  }
  return nullptr;
}

SchedulerPath* Scheduler::InnerPriorityBasedFastSwitching(const std::vector<SchedulerPath*>& list,
                                                          SchedulerSession& s, bool retrans,
                                                          bool datagram) {
  SchedulerPath* taken = nullptr;
  for (size_t i = 0; i < list.size() && taken == nullptr; ++i) {
    SchedulerPath& x = *list[i];
    if (i + 1 == list.size()) {
      taken = &x;
      break;
    }
    if (x.RTT().latestSmoothed > x.RTT().maxDelayUntilFailed) continue;
    if (CheckIfStopSendingPackets(x, s)) continue;
    if (datagram && x.MaybeAlarm()) {
      s.SignalStopSendingPackets(x);
      continue;
    }
    taken = &x;
  }
  if (taken == nullptr) return nullptr;
  if ((!datagram && !retrans && !taken->SendingAllowed()) ||
      taken->HasTooManyOutstanding(taken->AllowTrackedSentPackets())) {
    return nullptr;
  }
  return taken;
}

// Each copy waits for its own path's window and pacer: a path that cannot send yet sends its
// copy later, and the write still completes on the first copy acknowledged. Copies sent past
// the window only fill a bottleneck's queue, which drops them. A round that took lost packets
// back may still pass the window on the primary, as the other policies do.
std::vector<SchedulerPath*> Scheduler::SelectRedundant(const SchedulerPaths& p, bool retrans) {
  std::vector<SchedulerPath*> out;
  SchedulerPath* zero = nullptr;
  if (PathZeroRule(p, retrans, Gate::kSending, zero)) {
    if (zero != nullptr) out.push_back(zero);
    return out;
  }
  auto maySend = [retrans](SchedulerPath& x) {
    return retrans ? x.SendingStreamPacketAllowed() : x.RedWindowSendingAllowed();
  };
  SchedulerPath* fallback = nullptr;
  SchedulerPath* lowest = nullptr;
  base::Duration lowestRTT;
  congestion::Bandwidth minBW = 0;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    if (maySend(*x)) fallback = x;
    const base::Duration rtt = x->RTT().latest;
    if (lowest == nullptr || lowestRTT.IsZero() || lowestRTT > rtt) {
      lowest = x;
      lowestRTT = rtt;
    }
    const congestion::Bandwidth bw = x->BandwidthEstimate();
    if (minBW == 0 || bw < minBW) minBW = bw;
  }
  const int limit = RedundantTrackedLimit(minBW);
  for (SchedulerPath* x : p.enabled) {
    if (x->RedundantPath()) x->SetAllowTrackedSentPackets(limit);
  }
  SchedulerPath* primary = lowest != nullptr && maySend(*lowest) ? lowest : fallback;
  if (primary == nullptr) return out;
  out.push_back(primary);
  if (primary->RedundantPath()) {
    for (SchedulerPath* x : p.enabled) {
      if (x != primary && x->RedundantPath() && x->RedWindowSendingAllowed()) out.push_back(x);
    }
  }
  return out;
}

}  // namespace quic
