// The session's packet scheduler: for each packet the send pass wants to build, the policy
// chosen at setup picks the enabled path (or, for Redundant, the paths) that carries it, and
// another table picks the paths for a datagram-flow frame. Every decision reads the paths'
// facts and asks their gates through the roles of scheduler_path.h; the scheduler keeps only
// its quotas, ECF's waiting mark and weight, and the last path chosen.
//
// Threads: one scheduler per session, called only on its event loop and never under the
// session's paths lock (see scheduler_path.h), so its own state needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/sch_policy.h"
#include "quic/scheduler_path.h"

namespace quic {

struct SchedulerSetup {
  protocol::ConnectionID connectionID = 0;
  SchPolicy schMode = SchPolicy::kLowerRTTFirst;  // the configuration's mode
  bool ignorePotentiallyFailed = false;
  // The SCH_POLICY and ECF_BETA texts; empty when unset.
  std::string schPolicyEnv;
  std::string ecfBetaEnv;
  // Printed in the setup line only.
  base::Duration minSwitchPathRTT;
  double switchPathTolerance = 0;
  bool autoSwitch = false;

  // Fills schPolicyEnv and ecfBetaEnv from the process environment.
  void ReadEnvironment();
};

struct SchedulerSelection {
  SchedulerPath* path = nullptr;      // every policy but Redundant; null: nothing now
  std::vector<SchedulerPath*> paths;  // Redundant only; empty: nothing now
};

class Scheduler {
 public:
  static constexpr uint64_t kDefaultECFBeta = 4;
  static constexpr protocol::ByteCount kBlestMSS = 1460;

  // Chooses the policy and logs it.
  explicit Scheduler(const SchedulerSetup& setup);

  SchPolicy Policy() const { return policy_; }
  bool IgnorePotentiallyFailed() const { return ignorePotentiallyFailed_; }
  void SetIgnorePotentiallyFailed(bool v) { ignorePotentiallyFailed_ = v; }

  // The path (or paths) for the next stream packet. `retransmission`: the send pass dequeued
  // lost packets this round; `streamRetransmission`: the framer holds STREAM frames to resend;
  // `lostPacketPath`: where the last dequeued lost packet came from (may be null).
  SchedulerSelection SelectPath(const SchedulerPaths& paths, SchedulerSession& session,
                                bool retransmission, bool streamRetransmission,
                                SchedulerPath* lostPacketPath);
  // The paths for one datagram-flow frame; empty when no path can take it now, so the send
  // pass can tell that it sent nothing.
  std::vector<SchedulerPath*> SelectDatagramFlowPath(const SchedulerPaths& paths,
                                                     SchedulerSession& session);

  // Packets handed to a path (stream packets by the send pass, datagram packets by the
  // datagram sender).
  uint64_t Quota(protocol::PathID id) const { return quotas_[id]; }
  void AddQuota(protocol::PathID id) { ++quotas_[id]; }

  protocol::PathID LastPathID() const { return lastPathID_; }
  uint64_t Waiting() const { return waiting_; }
  // 0 until the first ECF decision stores the default.
  uint64_t Beta() const { return beta_; }

 private:
  SchedulerPath* Select(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                        bool streamRetrans, SchedulerPath* lost, bool datagram);
  SchedulerPath* SelectLowerRTTFirst(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                                     bool streamRetrans, SchedulerPath* lost);
  SchedulerPath* SelectRR(const SchedulerPaths& p, bool retrans);
  SchedulerPath* SelectHighRemain(const SchedulerPaths& p, bool retrans, bool streamRetrans,
                                  SchedulerPath* lost);
  SchedulerPath* SelectECFOrBLEST(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                                  bool streamRetrans, SchedulerPath* lost);
  SchedulerPath* DecideECF(SchedulerSession& s, SchedulerPath& best, SchedulerPath& second);
  SchedulerPath* DecideBLEST(SchedulerSession& s, SchedulerPath& best, SchedulerPath& second);
  SchedulerPath* SelectFastSwitching(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                                     bool datagram);
  SchedulerPath* SelectPriorityBased(const SchedulerPaths& p, SchedulerSession& s, bool retrans,
                                     bool datagram);
  SchedulerPath* InnerPriorityBasedBonding(const std::vector<SchedulerPath*>& list,
                                           SchedulerSession& s, bool retrans, bool datagram);
  SchedulerPath* InnerPriorityBasedFastSwitching(const std::vector<SchedulerPath*>& list,
                                                 SchedulerSession& s, bool retrans, bool datagram);
  std::vector<SchedulerPath*> SelectRedundant(const SchedulerPaths& p, bool retrans);

  // The path-0 rule: true when it decides (fewer than two enabled paths), with its answer in
  // `out` (null when path 0 is absent or refused).
  enum class Gate { kSending, kStreamPacket, kDatagramFlow };
  static bool PathZeroRule(const SchedulerPaths& p, bool retrans, Gate gate, SchedulerPath*& out);
  SchedulerPath* RetransmissionShortcut(const SchedulerPaths& p, bool retrans, bool streamRetrans,
                                        SchedulerPath* lost) const;
  // The path-0 rule, then the retransmission shortcut: true when one of them decides.
  bool PathZeroOrShortcut(const SchedulerPaths& p, bool retrans, bool streamRetrans,
                          SchedulerPath* lost, SchedulerPath*& out) const;
  // A candidate of RTT 0 is skipped when a path is chosen and has a smaller quota.
  bool QuotaSkips(const SchedulerPath& candidate, const SchedulerPath* chosen) const;
  SchedulerPath* CountSwitch(SchedulerPath* chosen, SchedulerSession& s);

  // Per-call lists, kept so that a selection allocates nothing once they have grown.
  struct RTTCandidate {
    SchedulerPath* path;
    base::Duration rtt;  // latest smoothed
    base::Duration maxAggregation;
  };
  std::vector<RTTCandidate> rttCandidates_;
  std::vector<SchedulerPath*> primary_, backup_;

  std::array<uint64_t, 256> quotas_{};
  SchPolicy policy_;
  uint64_t waiting_ = 0;
  uint64_t beta_ = 0;
  bool ignorePotentiallyFailed_ = false;
  protocol::PathID lastPathID_ = 0;
  size_t datagramWalk_ = 0;  // where the next round-robin datagram walk starts
  std::vector<SchedulerPath*> datagramWalkList_;
};

// Enabled, not path 0, and usable.
inline bool IsSchedulerCandidate(const SchedulerPath& p) {
  return p.ID() != 0 && IsUsable(p.State());
}
// ⌊d × f⌋ in nanoseconds (double precision, truncated toward zero, saturating).
int64_t TruncatedProduct(base::Duration d, double f);
// The latency demotion test of one path, without side effects.
bool FailsLatencyCheck(const SchedulerPath& path);
// The test with its consequence: a failing path is offered on the stop queue. True when it
// failed.
bool CheckIfStopSendingPackets(SchedulerPath& path, SchedulerSession& session);
// The fast-switching gate: with `datagram`, a path whose alarm fires while `candidates` is at
// least 2 is offered on the stop queue and refused, any other passes unless it tracks too
// many packets; without it, SendingAllowed.
bool InternalSendingAllowed(SchedulerPath& path, SchedulerSession& session, bool datagram,
                            int candidates);
// Whether a send pass offers itself another trigger: only when it moved datagrams and some
// remain, so a pass that found no path does not wake the loop again at once.
bool RetriggerAfterSendPass(bool datagramsQueued, bool triggerPending, bool datagramsSent);

}  // namespace quic
