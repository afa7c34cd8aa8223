// Policy choice, the rules every policy shares, the simple policies (LowerRTTFirst, RR,
// HighRemain) and the datagram path table. ECF and BLEST are in scheduler_ecf_blest.cc, the
// switching, priority and redundant policies in scheduler_switching.cc.
#include "quic/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace quic {
namespace {

SchedulerPath* FindEnabled(const SchedulerPaths& p, protocol::PathID id) {
  for (SchedulerPath* x : p.enabled) {
    if (x->ID() == id) return x;
  }
  return nullptr;
}

// Go's Atoi on a decimal text: an optional sign and digits, nothing else.
bool ParseDecimal(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+') return false;
  auto [ptr, ec] = std::from_chars(b, e, out);
  // from_chars stops quietly at the first character that is not a digit, so "4x" is rejected by
  // the end test; a number too large for int64_t is rejected by the error code.
  return ec == std::errc() && ptr == e;
}

}  // namespace

int64_t TruncatedProduct(base::Duration d, double f) {
  double x = static_cast<double>(d.Nanos()) * f;
  // NaN, as from zero times infinity, would fail both range tests below and reach the cast, so it
  // is handled first.
  if (std::isnan(x)) return 0;
  // As a double this literal rounds up to 2^63, one more than int64_t can hold, hence >= and not
  // >. Casting a double outside the range is undefined behaviour, which the two limits prevent.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

void SchedulerSetup::ReadEnvironment() {
  const char* p = std::getenv("SCH_POLICY");
  // A std::string must not be built from null, so an unset variable becomes empty. A variable set
  // to nothing is therefore treated as unset.
  schPolicyEnv = p != nullptr ? p : "";
  const char* b = std::getenv("ECF_BETA");
  ecfBetaEnv = b != nullptr ? b : "";
}

Scheduler::Scheduler(const SchedulerSetup& setup)
    : policy_(setup.schMode), ignorePotentiallyFailed_(setup.ignorePotentiallyFailed) {
  // Any non-empty text replaces the configured mode, even a misspelt one, which gives
  // kLowerRTTFirst.
  if (!setup.schPolicyEnv.empty()) policy_ = SchPolicyFromText(setup.schPolicyEnv);
  if (!setup.ecfBetaEnv.empty()) {
    LOG_INFO("CID %x Use ECF BETA: %s.", setup.connectionID, setup.ecfBetaEnv);
    int64_t v = 0;
    // Text that does not parse counts as 0, which leaves beta_ in the state where the default is
    // still to be stored.
    if (!ParseDecimal(setup.ecfBetaEnv, v)) v = 0;
    if (v < 0) {
      // As an unsigned weight a negative value would wrap to an enormous one.
      LOG_WARN("CID %x ECF BETA %s is negative, use the default %d", setup.connectionID,
               setup.ecfBetaEnv, kDefaultECFBeta);
      v = 0;
    }
    beta_ = static_cast<uint64_t>(v);
  }
  LOG_INFO("CID %x Use %v scheduler, MinSwitchRTT:%v SwitchTolerance:%v AutoSwitch:%v",
           setup.connectionID, ToString(policy_), setup.minSwitchPathRTT, setup.switchPathTolerance,
           setup.autoSwitch);
}

bool FailsLatencyCheck(const SchedulerPath& path) {
  if (!path.CheckLatestRTT()) return false;
  const SchedulerRTT r = path.RTT();
  const handshake::CheckPathParams& c = path.CheckPathParams();
  const int64_t s = r.latestSmoothed.Nanos();
  // A smoothed RTT at or below the threshold passes whatever the factors say, and without a
  // positive latest record there is no baseline to judge by.
  if (s <= c.MaxRttThreshold.Nanos() || r.latestRecord.Nanos() <= 0) return false;
  // Exceeding either limit is enough. With a congestion minimum of 60 ms and a factor of 2, a
  // smoothed RTT of 130 ms fails against 120 ms, provided it is also above the threshold.
  return s > TruncatedProduct(r.congestionMin, c.MinRttFactor) ||
         s > TruncatedProduct(r.latestRecord, c.LatestRttFactor);
}

bool CheckIfStopSendingPackets(SchedulerPath& path, SchedulerSession& session) {
  if (!FailsLatencyCheck(path)) return false;
  session.SignalStopSendingPackets(path);
  return true;
}

bool InternalSendingAllowed(SchedulerPath& path, SchedulerSession& session, bool datagram,
                            int candidates) {
  if (!datagram) return path.SendingAllowed();
  // With a single candidate a firing alarm does not refuse the path, as there would be no other to
  // move to; only the outstanding limit below can.
  if (path.MaybeAlarm() && candidates >= 2) {
    session.SignalStopSendingPackets(path);
    return false;
  }
  return !path.HasTooManyOutstanding(path.AllowTrackedSentPackets());
}

bool RetriggerAfterSendPass(bool datagramsQueued, bool triggerPending, bool datagramsSent) {
  return datagramsQueued && !triggerPending && datagramsSent;
}

bool Scheduler::PathZeroRule(const SchedulerPaths& p, bool retrans, Gate gate,
                             SchedulerPath*& out) {
  // The count includes path 0. With paths 0 and 1 enabled the rule stands aside and leaves `out`
  // untouched; with only path 1 enabled it decides, and the answer is null.
  if (p.enabled.size() >= 2) return false;
  out = nullptr;
  // Path 0 may be missing from the table (a session whose last paths are going away).
  SchedulerPath* zero = FindEnabled(p, 0);
  if (zero == nullptr) return true;
  switch (gate) {
    case Gate::kSending:
      // A retransmission passes the sending gate unasked, here and for stream packets; the
      // datagram gate has no such exemption.
      out = retrans || zero->SendingAllowed() ? zero : nullptr;
      break;
    case Gate::kStreamPacket:
      out = retrans || zero->SendingStreamPacketAllowed() ? zero : nullptr;
      break;
    case Gate::kDatagramFlow:
      out = zero->SendingDatagramFlowAllowed() ? zero : nullptr;
      break;
  }
  return true;
}

SchedulerPath* Scheduler::RetransmissionShortcut(const SchedulerPaths& p, bool retrans,
                                                 bool streamRetrans, SchedulerPath* lost) const {
  // Applies only while the path that lost the packet has no smoothed RTT yet.
  if (!retrans || !streamRetrans || lost == nullptr || !lost->RTT().smoothed.IsZero()) {
    return nullptr;
  }
  for (SchedulerPath* x : p.enabled) {
    // The first path in table order with a smaller quota wins, not the smallest: if the lost path
    // has 5 and the others 4 and 1, the one with 4 is returned.
    if (x->ID() != 0 && x->ID() != lost->ID() && Quota(x->ID()) < Quota(lost->ID())) return x;
  }
  return nullptr;
}

bool Scheduler::PathZeroOrShortcut(const SchedulerPaths& p, bool retrans, bool streamRetrans,
                                   SchedulerPath* lost, SchedulerPath*& out) const {
  // The rule may decide on null, meaning nothing can be sent now, so its return value counts and
  // not `out`. The shortcut has decided only when it found a path.
  if (PathZeroRule(p, retrans, Gate::kSending, out)) return true;
  out = RetransmissionShortcut(p, retrans, streamRetrans, lost);
  return out != nullptr;
}

bool Scheduler::QuotaSkips(const SchedulerPath& candidate, const SchedulerPath* chosen) const {
  return chosen != nullptr && Quota(candidate.ID()) > Quota(chosen->ID());
}

SchedulerPath* Scheduler::CountSwitch(SchedulerPath* chosen, SchedulerSession& s) {
  // A null choice leaves lastPathID_ alone, so resuming on the same path after a blocked pass is
  // no switch. As lastPathID_ starts at 0, the first choice of another path counts as one.
  if (chosen != nullptr && chosen->ID() != lastPathID_) {
    s.AddSwitch();
    lastPathID_ = chosen->ID();
  }
  return chosen;
}

SchedulerSelection Scheduler::SelectPath(const SchedulerPaths& paths, SchedulerSession& session,
                                         bool retransmission, bool streamRetransmission,
                                         SchedulerPath* lostPacketPath) {
  SchedulerSelection r;
  // Redundant fills `paths` and leaves `path` null; the other policies do the reverse, so callers
  // must look at the field that fits the policy.
  if (policy_ == SchPolicy::kRedundant) {
    r.paths = SelectRedundant(paths, retransmission);
  } else {
    r.path = Select(paths, session, retransmission, streamRetransmission, lostPacketPath,
                    /*datagram=*/false);
  }
  return r;
}

SchedulerPath* Scheduler::Select(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                                 bool streamRetrans, SchedulerPath* lost, bool datagram) {
  switch (policy_) {
    case SchPolicy::kRR:
      return SelectRR(p, retrans);
    case SchPolicy::kHighRemain:
      return SelectHighRemain(p, retrans, streamRetrans, lost);
    case SchPolicy::kECF:
    case SchPolicy::kBLEST:
      return SelectECFOrBLEST(p, s, retrans, streamRetrans, lost);
    case SchPolicy::kFastSwitching:
      return SelectFastSwitching(p, s, retrans, datagram);
    case SchPolicy::kPriorityBasedBonding:
    case SchPolicy::kPriorityBasedFastSwitching:
      return SelectPriorityBased(p, s, retrans, datagram);
    // kWRR has no case of its own and is served here, together with unknown values.
    default:
      return SelectLowerRTTFirst(p, s, retrans, streamRetrans, lost);
  }
}

SchedulerPath* Scheduler::SelectLowerRTTFirst(const SchedulerPaths& p, SchedulerSession& s,
                                              bool retrans, bool streamRetrans,
                                              SchedulerPath* lost) {
  SchedulerPath* out = nullptr;
  // Answers given here bypass CountSwitch, so they neither add a switch nor move lastPathID_.
  if (PathZeroOrShortcut(p, retrans, streamRetrans, lost, out)) return out;

  std::vector<RTTCandidate>& list = rttCandidates_;
  list.clear();
  bool sort = false;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    RTTCandidate c{x, x->RTT().latestSmoothed, x->CheckPathParams().MaxRttDisableAggregation};
    // One candidate above its own aggregation limit is enough to have the whole list sorted.
    sort = sort || c.rtt > c.maxAggregation;
    list.push_back(c);
  }
  if (sort) {
    // Slowest first, so that the fastest path comes last, where the loop below exempts it from
    // demotion. With limits of 100 ms and RTTs of 120 and 150 ms, the 150 is dropped and the 120
    // stays; unsorted, the 150 would have been the one kept.
    std::stable_sort(list.begin(), list.end(),
                     [](const RTTCandidate& a, const RTTCandidate& b) { return a.rtt > b.rtt; });
  }

  SchedulerPath* chosen = nullptr;
  base::Duration lowerRTT;
  for (size_t i = 0; i < list.size(); ++i) {
    SchedulerPath& x = *list[i].path;
    const base::Duration rtt = list[i].rtt;
    // The last entry skips both demotion tests, so these tests alone cannot rule out the whole
    // list.
    if (i + 1 < list.size()) {
      if (rtt > list[i].maxAggregation) continue;
      if (CheckIfStopSendingPackets(x, s)) continue;
    }
    // A retransmission may ignore SendingAllowed but not the limit on tracked packets.
    if ((!retrans && !x.SendingAllowed()) || x.HasTooManyOutstanding(x.AllowTrackedSentPackets())) {
      continue;
    }
    // An RTT of zero means not measured yet. A measured path displaces an unmeasured one and is
    // not displaced by it; two unmeasured ones are compared by quota, and two measured ones by
    // RTT, where a tie keeps the earlier. RTTs of 0, 30, 20 and 0 ms in that order end with the 20
    // ms path.
    if (!lowerRTT.IsZero() && rtt.IsZero()) continue;
    if (rtt.IsZero() && QuotaSkips(x, chosen)) continue;
    if (!rtt.IsZero() && !lowerRTT.IsZero() && chosen != nullptr && rtt >= lowerRTT) continue;
    chosen = &x;
    lowerRTT = rtt;
  }
  return CountSwitch(chosen, s);
}

SchedulerPath* Scheduler::SelectRR(const SchedulerPaths& p, bool retrans) {
  SchedulerPath* out = nullptr;
  if (PathZeroRule(p, retrans, Gate::kSending, out)) {
    return out;
  }
  SchedulerPath* chosen = nullptr;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    if (!retrans && !x->SendingAllowed()) continue;
    // Turns come from the quotas, not from a cursor: the path with the fewest packets wins and the
    // earliest wins a tie, so 3, 2, 2 gives the second. The rotation depends on senders calling
    // AddQuota after handing a packet over.
    if (chosen == nullptr || Quota(x->ID()) < Quota(chosen->ID())) chosen = x;
  }
  return chosen;
}

SchedulerPath* Scheduler::SelectHighRemain(const SchedulerPaths& p, bool retrans,
                                           bool streamRetrans, SchedulerPath* lost) {
  SchedulerPath* out = nullptr;
  if (PathZeroOrShortcut(p, retrans, streamRetrans, lost, out)) return out;
  SchedulerPath* chosen = nullptr;
  protocol::ByteCount best = 0;
  for (SchedulerPath* x : p.enabled) {
    if (!IsSchedulerCandidate(*x)) continue;
    if (!retrans && !x->SendingAllowed()) continue;
    const protocol::ByteCount cwnd = x->CongestionWindow(), inflight = x->BytesInFlight();
    // Bytes in flight can exceed the window, so the room is clamped: 12000 in flight against a
    // window of 10000 gives 0.
    const protocol::ByteCount remaining = inflight >= cwnd ? 0 : cwnd - inflight;
    if (chosen == nullptr) {
      chosen = x;
      best = remaining;
      continue;
    }
    // The first candidate is accepted without a measured RTT, so there is a choice even before any
    // measurement; later ones need an RTT and strictly more room to replace it.
    if (x->RTT().smoothed.IsZero()) continue;
    if (remaining > best) {
      chosen = x;
      best = remaining;
    }
  }
  return chosen;
}

std::vector<SchedulerPath*> Scheduler::SelectDatagramFlowPath(const SchedulerPaths& p,
                                                              SchedulerSession& s) {
  std::vector<SchedulerPath*> out;
  switch (policy_) {
    case SchPolicy::kRR:
    case SchPolicy::kRedundant: {
      SchedulerPath* zero = nullptr;
      if (PathZeroRule(p, false, Gate::kDatagramFlow, zero)) {
        if (zero != nullptr) out.push_back(zero);
        return out;
      }
      if (policy_ == SchPolicy::kRR) {
        // The walk starts one path further each time, so successive frames take turns on
        // the usable paths instead of all taking the first one.
        std::vector<SchedulerPath*>& walk = datagramWalkList_;
        walk.clear();
        for (SchedulerPath* x : p.enabled) {
          if (x->ID() != 0) walk.push_back(x);
        }
        const size_t n = walk.size();
        // The counter moves once per call, whether or not a path is found, and the empty list is
        // kept away from the modulo. With three paths and a counter of 4 the walk tries indexes 1,
        // 2, 0.
        const size_t start = n == 0 ? 0 : datagramWalk_++ % n;
        for (size_t k = 0; k < n; ++k) {
          SchedulerPath* x = walk[(start + k) % n];
          // Unusable paths stay in the walk and are passed over here, so their turn goes to the
          // next path that can send.
          if (IsUsable(x->State()) && x->SendingDatagramFlowAllowed()) {
            out.push_back(x);
            return out;
          }
        }
        return out;
      }
      // Redundant returns all the non-zero paths whose datagram gate is open, not just the first.
      for (SchedulerPath* x : p.enabled) {
        if (x->ID() != 0 && x->SendingDatagramFlowAllowed()) out.push_back(x);
      }
      return out;
    }
    case SchPolicy::kFastSwitching:
    case SchPolicy::kPriorityBasedBonding:
    case SchPolicy::kPriorityBasedFastSwitching:
      if (SchedulerPath* x = Select(p, s, false, false, nullptr, /*datagram=*/true)) {
        out.push_back(x);
      }
      return out;
    default:
      // The selectors reached from here take no datagram flag, so the frame meets the same gates
      // as a new stream packet. Under LowerRTTFirst the choice also updates the shared
      // lastPathID_, so datagrams and stream packets count switches together.
      if (SchedulerPath* x = Select(p, s, false, false, nullptr, /*datagram=*/false)) {
        out.push_back(x);
      }
      return out;
  }
}

}  // namespace quic
