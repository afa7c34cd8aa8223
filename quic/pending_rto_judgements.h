// A retransmission time-out demotes a path only when nothing arrived on it since its last
// retransmittable packet left. The readers stamp and queue what arrives; the loop handles it
// later. After the loop itself was held up (a starved thread), the time-out fires on its first
// turn while the packets that prove the path alive still wait in that queue, and would judge
// the silence without them. So a time-out that finds packets waiting keeps its judgement here
// until the packets that were waiting then are handled, and is judged with the times it saw.
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <vector>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// Nothing arrived on the path since its last retransmittable send, nor before the alarm.
bool SilentSinceLastSend(base::Time lastActivity, base::Time lastRetransmittableSend,
                         base::Time alarm);

struct PendingRTOJudgement {
  protocol::PathID path = 0;
  base::Time lastRetransmittableSend;
  base::Time alarm;
  size_t packetsAhead = 0;  // queued packets still to be handled before the judgement
};

class PendingRTOJudgements {
 public:
  // A later time-out of the same path replaces the earlier one: each is judged with what it saw.
  void Defer(protocol::PathID path, base::Time lastRetransmittableSend, base::Time alarm,
             size_t packetsWaiting);
  // `n` queued packets were handled; returns the judgements now due, in the order deferred.
  std::vector<PendingRTOJudgement> PacketsHandled(size_t n);
  bool Empty() const { return pending_.empty(); }

 private:
  std::vector<PendingRTOJudgement> pending_;
};

}  // namespace quic
