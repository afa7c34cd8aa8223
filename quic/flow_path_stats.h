// Per-path byte counters of one stream or datagram flow, with the snapshot of the previous
// collection. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "quic/internal/protocol/protocol.h"

namespace quic {

// Per-path byte counters of a stream or datagram flow, with the previous snapshot.
struct Stat {
  uint64_t TotalRxBytes = 0;
  uint64_t TotalTxBytes = 0;
  int64_t CollectTime = 0;  // Unix seconds
  uint64_t LastTotalRxBytes = 0;
  uint64_t LastTotalTxBytes = 0;
  int64_t LastCollectTime = 0;
  bool operator==(const Stat&) const = default;
};

class FlowPathStats {
 public:
  void Update(protocol::PathID path, uint64_t rx, uint64_t tx, int64_t nowUnixSeconds);
  // Every path's counters as of now, each snapshot moved to them. A path that has left the
  // session (`hasPath` false) and saw nothing new since the last collection is forgotten.
  template <typename HasPath>
  std::unordered_map<uint32_t, Stat> Collect(int64_t nowUnixSeconds, HasPath&& hasPath) {
    std::unordered_map<uint32_t, Stat> out;
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = stats_.begin(); it != stats_.end();) {
      Stat& s = it->second;
      if (s.TotalRxBytes == s.LastTotalRxBytes && s.TotalTxBytes == s.LastTotalTxBytes &&
          !hasPath(it->first)) {
        it = stats_.erase(it);
        continue;
      }
      Stat r = s;
      r.CollectTime = nowUnixSeconds;
      out.emplace(it->first, r);
      s.LastTotalRxBytes = s.TotalRxBytes;
      s.LastTotalTxBytes = s.TotalTxBytes;
      s.LastCollectTime = nowUnixSeconds;
      ++it;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<protocol::PathID, Stat> stats_;
};

}  // namespace quic
