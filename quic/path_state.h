// The health score of a path. Schedulers read it on every packet, the PATHS frame reports it
// to the peer, and the event loop and the path manager's task both change it, so it lives in
// an atomic and the guarded changes are compare-and-exchange: a path that another task has
// just closed can never be brought back by a transition decided on an older value.
#pragma once

#include <atomic>
#include <cstdint>

namespace quic {

enum class PathState : int32_t {
  kClosed = 0,
  kCandidate = -2,
  kHighLossRate = 30,
  kPotentiallyFailed = 60,
  kOk = 100,
};

constexpr int32_t Value(PathState s) { return static_cast<int32_t>(s); }
// Usable for sending: above 60.
constexpr bool IsUsable(PathState s) { return Value(s) > 60; }
// 1 to 99: the only states that can recover through ping replies.
constexpr bool IsDegraded(PathState s) { return Value(s) >= 1 && Value(s) <= 99; }

class AtomicPathState {
 public:
  explicit AtomicPathState(PathState s) : v_(Value(s)) {}
  PathState Load() const { return static_cast<PathState>(v_.load(std::memory_order_acquire)); }
  // Unconditional change; the old state.
  PathState Exchange(PathState s) {
    return static_cast<PathState>(v_.exchange(Value(s), std::memory_order_acq_rel));
  }
  // Changes to `to` only while the state is still `from`.
  bool CompareExchange(PathState from, PathState to) {
    int32_t expected = Value(from);
    return v_.compare_exchange_strong(expected, Value(to), std::memory_order_acq_rel);
  }

 private:
  std::atomic<int32_t> v_;
};

}  // namespace quic
