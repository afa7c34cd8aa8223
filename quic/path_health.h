// A path's health: its PathState and every transition of it, decided from the facts the
// session hands in (time, whether another path could take over), with the effects the
// session must carry out returned as a list of flags.
//
// The state is written by the event loop and by the path manager's task (closing a path).
// Every guarded change is a compare-and-exchange against the state the decision was taken
// on, so a path that was closed meanwhile never comes back. The pinger and the failure
// stamps sit behind a small lock for the same reason: closing resets them from another task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/path_pinger.h"
#include "quic/path_state.h"

namespace quic {

// What the session does after a transition; every flag is independent.
struct HealthEffects {
  bool changed = false;  // the state moved
  // The state line ("***WARNING***: ... <trigger> <state>; ..."); empty: none.
  std::string trigger, stateText;
  bool report = false;     // the state line also goes to ReportVarnel
  bool doNothing = false;  // the state line is logged as "%s, DO NOTHING!!!"
  bool candidatesLine = false;
  bool resetLossRateStats = false;   // the sent-packet handler's loss-rate statistics
  bool clearLatestRecordRTT = false;
  bool resetRTTStats = false;        // as on a connection migration
  bool schedulePaths = false;
  bool requeueInflight = false;      // re-send in-flight data on the other paths, no cleaning
  bool sendProbe = false;
  // A demotion check failed: put the path on stopPath without waiting (the line is made
  // even when the queue is full).
  bool requestStop = false;
  // PATHS made a candidate wanted: offer it to enablePath without waiting.
  bool offerEnable = false;
  // A candidate with enough good answers: ask the path manager, then offer without waiting.
  bool askEnable = false;
  // An in-time reply: a sample for the path's RTT statistics.
  bool rttSample = false;
  base::Duration rtt;
};

// What the ACK step's demotion checks read.
struct DemotionFacts {
  bool redundant = false;
  bool canDemote = false;
  bool fastSwitching = false;  // the scheduler policy is 6
  bool alarm = false;          // the fast-switching alarm holds (asked only with fastSwitching)
  bool checkLatestRTT = false;
  base::Duration latestSmoothedRTT, latestRecordRTT, congestionMinRTT;
};

// The first send time at which the fast-switching alarm holds after the last activity.
base::Time FastSwitchAlarmFrom(base::Time lastActivity, base::Duration minDelayUntilLost,
                               base::Duration maxDelayUntilFailed, base::Duration smoothedRTT,
                               base::Duration meanDeviation, double timeReorderingFraction);

// The fast-switching failure alarm: A is the last network activity, D the last datagram send.
bool FastSwitchAlarm(base::Time lastActivity, base::Time lastDatagramSend,
                     base::Duration minDelayUntilLost, base::Duration maxDelayUntilFailed,
                     base::Duration smoothedRTT, base::Duration meanDeviation,
                     double timeReorderingFraction);

inline constexpr base::Duration kPeerRTTRecoverBelow = base::Duration::Seconds(600);
inline constexpr base::Duration kPeerRTTFailedAbove = base::Duration::Seconds(1800);

class PathHealth {
 public:
  PathHealth(PathState initial, const handshake::CheckPathParams& params)
      : state_(initial), params_(params) {}

  PathState State() const { return state_.Load(); }
  const handshake::CheckPathParams& Params() const { return params_; }
  base::Time PotentiallyFailedTime() const;
  bool IsHighLossRate() const { return isHighLossRate_.load(std::memory_order_acquire); }

  // Probes: the sequence ID of a new probe, and the count of probes and replies sent.
  uint16_t SendPing(base::Time now);
  void SweepPing(base::Time now);
  void CountProbeSent() { sendPingCnt_.fetch_add(1, std::memory_order_relaxed); }
  void CountReplySent() { respPingCnt_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t SendPingCount() const { return sendPingCnt_.load(std::memory_order_relaxed); }
  uint64_t RespPingCount() const { return respPingCnt_.load(std::memory_order_relaxed); }
  int ContOkCount() const;
  uint64_t TotalOkCount() const;
  base::Duration PingMinRTT() const;

  // Whether a probe with this sequence ID still waits for its reply.
  bool AwaitsReply(uint16_t seq) const;
  // A PING reply on this path. `client` tells whether the candidate enable request applies.
  HealthEffects OnPingReply(uint16_t seq, base::Time now, base::Duration smoothedRTT,
                            bool client);
  // The RTT the peer reported for this path in a PATHS frame. `canDemote`: at least 3 paths
  // are enabled and another enabled path with ID not 0 is usable.
  HealthEffects OnPeerRTT(base::Duration rtt, base::Time now, bool canDemote);
  // The retransmission-timeout callback. `exempt`: path 0 or a redundant path;
  // `nothingReceived`: no packet arrived since the last retransmittable one left.
  // effects.changed tells the sent-packet handler to queue everything.
  HealthEffects OnRTO(base::Time now, bool exempt, bool nothingReceived, bool canDemote);
  // The ACK step's demotion checks; they only ask for a demotion (requestStop).
  HealthEffects CheckDemotion(const DemotionFacts& f) const;
  // The ACK step's loss-statistics reset: due once MinWaitingWhenPathFailed passed since the
  // last one, which it then stamps.
  bool LossStatsResetDue(base::Time now);
  // The demotion the event loop runs on a stopPath entry: only an ok path moves.
  HealthEffects StopSendingPackets(base::Time now);
  // Enabling a candidate: 100, or the refusal text when it is not a candidate any more.
  base::Error Enable();
  // The group refused the enabling: back to a candidate unless the path moved meanwhile.
  void RefuseEnable() { state_.CompareExchange(PathState::kOk, PathState::kCandidate); }
  // Closing or forbidding: state 0 from whatever it was; the previous state.
  PathState Close(base::Time now);

  // lost ÷ sent, 0 with fewer than 4 sent or none lost.
  static double LossRate(uint64_t sent, uint64_t lost);

 private:
  // Clears the failure flags and the ring after a recovery or an enabling.
  void ClearAfterRecovery();
  // An ok path moves to `to`: the failure time is stamped and the ring cleared.
  bool DemoteFromOk(PathState to, base::Time now);

  AtomicPathState state_;
  const handshake::CheckPathParams params_;
  mutable std::mutex mu_;  // guards pinger_ and potentiallyFailedTime_
  PathPinger pinger_;
  base::Time potentiallyFailedTime_;
  base::Time lastResetLossRateStatsTime_;
  std::atomic<bool> isHighLossRate_{false};
  std::atomic<uint64_t> sendPingCnt_{0}, respPingCnt_{0};
};

// The ping schedule of a session.
struct PingDecision {
  bool send = false;
  bool forced = false;
  bool operator==(const PingDecision&) const = default;
};
struct PingScheduleFacts {
  base::Time now, lastPingSentTime, lastPingSchedTime;
  base::Duration idleLifetime;
  int openStreams = 0;
  int openFlows = 0;
  uint32_t version = 0;
  bool handshakeComplete = false;
};
// More than 99,999,999 ns since the last scheduling.
bool CheckPingInterval(base::Time now, base::Time lastPingSchedTime);
PingDecision ShouldSendPing(const PingScheduleFacts& f);

}  // namespace quic
