// The session timer's deadline and the three time-outs the event loop checks after every
// event, as plain functions of the session's timing state, so they can be tested with a
// manual clock and read in one place.
#pragma once

#include "base/error.h"
#include "base/time.h"

namespace quic {

struct SessionTiming {
  bool handshakeComplete = false;
  bool keepAlive = false;
  bool keepAlivePingSent = false;
  base::Duration handshakeTimeout;
  // The negotiated idle lifetime.
  base::Duration idleTimeout;
  base::Time sessionCreationTime;
  base::Time lastNetworkActivityTime;
  // Zero, or when the undecryptable list overflowed.
  base::Time tooManyUndecryptableTime;
  // Whether the undecryptable list holds packets: only then does its overflow end the session.
  bool undecryptableQueued = false;
  // Zero, or when pacing allows the next send.
  base::Time pacingDeadline;
};

inline constexpr base::Duration kUndecryptableGrace = base::Duration::Milliseconds(500);

struct SessionDeadline {
  base::Time at;
  bool pacing = false;  // the pacing deadline was the earliest
};

// The pacing deadline after a path held back by pacing asks for `next`: the earliest one of
// the pass, so a fast path never waits for a slower path's pacer.
inline base::Time EarlierPacingDeadline(base::Time current, base::Time next) {
  return current.IsZero() || next < current ? next : current;
}

// When the session timer must fire next.
SessionDeadline NextSessionDeadline(const SessionTiming& t);

// Whether the keep-alive step sends its PINGs now.
bool KeepAliveDue(const SessionTiming& t, base::Time now);

// The first time-out that ends the session now (12, 67 or 25, in that order of checking), or
// none. `undecryptableQueued` is whether the undecryptable list still holds packets.
base::Error SessionTimeoutError(const SessionTiming& t, base::Time now, bool undecryptableQueued);

}  // namespace quic
