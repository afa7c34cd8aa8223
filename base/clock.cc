#include "base/clock.h"

#include <time.h>

namespace base {

namespace {
int64_t ReadClock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromNanos(ReadClock(CLOCK_MONOTONIC)); }
  WallTime WallNow() const override { return WallTime::FromUnixNanos(ReadClock(CLOCK_REALTIME)); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

// 1000 s after an arbitrary origin; 2026-01-01T00:00:00Z on the wall.
ManualClock::ManualClock() : mono_(1000LL * 1000000000), wall_(1767225600LL * 1000000000) {}

void ManualClock::Advance(Duration d) {
  mono_.fetch_add(d.Nanos(), std::memory_order_acq_rel);
  wall_.fetch_add(d.Nanos(), std::memory_order_acq_rel);
}

}  // namespace base
