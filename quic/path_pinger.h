// A path's probe pings and their reply ring: every probe is remembered with its send time,
// replies inside the answer window count as good and go into a ring of 20 sequence IDs, and a
// degraded path recovers once ten consecutive IDs stand in the ring after its waiting time.
//
// Owned by one path and used only on the session's event loop; nothing here reads a clock:
// every operation is given the time.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/time.h"
#include "quic/path_state.h"

namespace quic {

// Facts of the path a reply is judged by, read by the caller just before the reply.
struct PingReplyContext {
  base::Duration smoothedRTT;  // before this reply's sample
  base::Duration maxRttDisableAggregation;
  PathState state = PathState::kOk;
  base::Time potentiallyFailedTime;
  bool isHighLossRate = false;
  double lossRate = 0;  // the configured LossRate threshold
  base::Duration minWaitingWhenPathFailed;
  base::Duration maxWaitingWhenPathFailed;
};

struct PingReplyResult {
  bool matched = false;  // answered an awaited probe; nothing else below holds otherwise
  bool inTime = false;   // inside the answer window: `rtt` is a sample for the RTT statistics
  base::Duration rtt;
  // The degraded path passed the recovery check; the pinger has already reset itself and
  // the caller moves the path to 100.
  bool recovered = false;
  // A candidate with at least 5 good answers: the caller asks the path manager whether to
  // enable it, and offers it without waiting.
  bool enableCandidate = false;
};

class PathPinger {
 public:
  static constexpr int kRingSize = 20;
  static constexpr int kConsecutiveNeeded = 10;
  static constexpr base::Duration kInitialMinRtt = base::Duration::Milliseconds(50);
  static constexpr base::Duration kSweepAge = base::Duration::Seconds(1);

  // Registers a probe sent at `now`; its sequence ID.
  uint16_t SendPing(base::Time now);
  // A reply (PING code 2) with the probe's sequence ID. Unknown, swept or already answered
  // IDs match nothing.
  PingReplyResult OnReply(uint16_t seq, base::Time now, const PingReplyContext& ctx);
  // Forgets probes sent more than 1 s before `now`.
  void Sweep(base::Time now);
  // The reply-ring test. It sorts the ring in place on purpose: later answers overwrite slots
  // of the sorted ring.
  bool CheckIfPathOk();
  // Fresh ring and minimum RTT; the sequence, the awaited probes and the total stay.
  void Reset();

  // The window a reply must arrive in.
  static base::Duration AnswerWindow(base::Duration smoothedRTT,
                                     base::Duration maxRttDisableAggregation);

  uint16_t Sequence() const { return sequence_; }
  size_t Awaiting() const { return awaiting_.size(); }
  bool AwaitsReply(uint16_t seq) const { return awaiting_.count(seq) != 0; }
  const std::array<uint16_t, kRingSize>& Ring() const { return contOkSeq_; }
  int CheckSeqPos() const { return checkSeqPos_; }
  int ContOkCnt() const { return contOkCnt_; }
  uint64_t TotalOkCnt() const { return totalOkCnt_; }
  base::Duration MinRtt() const { return minRtt_; }

 private:
  uint16_t sequence_ = 0;
  std::unordered_map<uint16_t, base::Time> awaiting_;
  std::array<uint16_t, kRingSize> contOkSeq_{};
  int checkSeqPos_ = 0;
  int contOkCnt_ = 0;
  uint64_t totalOkCnt_ = 0;
  base::Duration minRtt_ = kInitialMinRtt;
};

}  // namespace quic
