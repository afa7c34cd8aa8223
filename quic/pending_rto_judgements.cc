/*
 * Holds a path's time-out judgement until the packets queued at that moment are handled: Defer
 * records the count, and PacketsHandled lowers all entries together and hands back those that
 * reach zero.
 */
#include "quic/pending_rto_judgements.h"

#include <algorithm>

namespace quic {

bool SilentSinceLastSend(base::Time lastActivity, base::Time lastRetransmittableSend,
                         base::Time alarm) {
  return lastActivity.Before(lastRetransmittableSend) && lastActivity.Before(alarm);
}

void PendingRTOJudgements::Defer(protocol::PathID path, base::Time lastRetransmittableSend,
                                 base::Time alarm, size_t packetsWaiting) {
  std::erase_if(pending_, [&](const PendingRTOJudgement& j) { return j.path == path; });
  // Zero becomes one, so the judgement falls due with the next packet handled.
  if (packetsWaiting == 0) packetsWaiting = 1;
  pending_.push_back({path, lastRetransmittableSend, alarm, packetsWaiting});
}

std::vector<PendingRTOJudgement> PendingRTOJudgements::PacketsHandled(size_t n) {
  std::vector<PendingRTOJudgement> due;
  if (n == 0) return due;
  for (PendingRTOJudgement& j : pending_) {
    // The minimum keeps the unsigned count from wrapping: 5 handled with 3 ahead leaves 0.
    j.packetsAhead -= std::min(n, j.packetsAhead);
    if (j.packetsAhead == 0) due.push_back(j);
  }
  std::erase_if(pending_, [](const PendingRTOJudgement& j) { return j.packetsAhead == 0; });
  return due;
}

}  // namespace quic
