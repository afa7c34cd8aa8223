// The peer's reported RTT per path (from PATHS frames). Written by the session, read by flow
// control on other tasks, so every call takes the lock.
#pragma once

#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

class RemoteRTTs {
 public:
  void Set(protocol::PathID path, base::Duration rtt) {
    std::lock_guard l(mu_);
    rtts_[path] = rtt;
  }
  // A freed path's report must not hold the largest RTT up.
  void Delete(protocol::PathID path) {
    std::lock_guard l(mu_);
    rtts_.erase(path);
  }
  // The largest reported RTT, 0 when none.
  base::Duration Max() const {
    std::lock_guard l(mu_);
    base::Duration m;
    for (const auto& [p, r] : rtts_) m = r > m ? r : m;
    return m;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<protocol::PathID, base::Duration> rtts_;
};

}  // namespace quic::flowcontrol
