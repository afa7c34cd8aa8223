// One log line a second for a message peers can provoke at will (junk datagrams): the first
// is written, the rest of that second are counted, and the next line written says how many.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/time.h"

namespace quic {

class LogThrottle {
 public:
  static constexpr base::Duration kEvery = base::Duration::Seconds(1);

  // Whether a line may be written at `now`; if so, `held` is the count held back since the
  // last line written. Any task.
  bool Allow(base::Time now, uint64_t& held) {
    std::lock_guard l(mu_);
    if (written_ && now - last_ < kEvery) {
      ++held_;
      return false;
    }
    written_ = true;
    last_ = now;
    held = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  bool written_ = false;
  base::Time last_;
  uint64_t held_ = 0;
};

// The suffix of a throttled line: empty, or how many like it were held back.
std::string HeldBackText(uint64_t held);

}  // namespace quic
