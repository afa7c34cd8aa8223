#include "quic/read_hold.h"

#include <algorithm>

namespace quic {

base::Time ReadHold::After(base::Time at, size_t got, size_t batch) {
  if (got == 0) return {};
  // The read came at the end of a hold (not after a silence that followed it).
  const bool endOfHold = !holdEnd_.IsZero() && !(at < holdEnd_) && at - holdEnd_ < kHold;
  holdEnd_ = base::Time();
  if (!last_.IsZero()) {
    const int64_t sample =
        std::clamp<int64_t>((at - last_).Nanos() / static_cast<int64_t>(got), 0, kMaxSpacing);
    spacing_ += (sample - spacing_) / 8;
  }
  // Two holds in a row that gathered one datagram each found no pace: in an exchange where each
  // datagram answers the reader's last one, the spacing is the round trip, which the hold itself
  // lengthens. Start over as after a quiet spell, and try again only after a while, longer each
  // time it fails. One such hold alone is left be: at a random pace it is common enough.
  if (endOfHold) {
    if (got >= 2) {
      failedInRow_ = 0;
      backoff_ = 0;
    } else if (++failedInRow_ >= 2) {
      failedInRow_ = 0;
      spacing_ = kMaxSpacing;
      backoff_ = backoff_ == 0 ? kFirstBackoff : std::min(2 * backoff_, kMaxBackoff);
      skip_ = backoff_;
    }
  }
  last_ = at;
  // A full batch means more are queued; and at a pace where a hold would gather more than a
  // batch, reads come back full on their own.
  if (got >= batch) return {};
  if (skip_ > 0) {
    --skip_;
    return {};
  }
  if (2 * spacing_ > kHold.Nanos()) return {};
  if (spacing_ * static_cast<int64_t>(batch) < kHold.Nanos()) return {};
  holdEnd_ = at + kHold;
  return holdEnd_;
}

}  // namespace quic
