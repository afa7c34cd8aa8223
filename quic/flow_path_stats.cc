/*
 * Adds traffic to a path's running totals, creating the entry on first use.
 */
#include "quic/flow_path_stats.h"

namespace quic {

void FlowPathStats::Update(protocol::PathID path, uint64_t rx, uint64_t tx,
                           int64_t nowUnixSeconds) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = stats_.find(path);
  if (it != stats_.end()) {
    it->second.TotalRxBytes += rx;
    it->second.TotalTxBytes += tx;
    return;
  }
  Stat s;
  s.TotalRxBytes = rx;
  s.TotalTxBytes = tx;
  // The first collection interval starts at this first update, not at zero.
  s.LastCollectTime = nowUnixSeconds;
  stats_.emplace(path, s);
}

}  // namespace quic
