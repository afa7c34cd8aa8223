/*
 * Turns a snapshot of the session's timing into the timer's next wake-up, and tells on waking
 * whether a keep-alive is due or a time-out has passed. Nothing is stored here, so the caller must
 * pass fresh state at each call. The wake-up and the checks derive their instants from the same
 * fields and must be changed together.
 */
#include "quic/session_deadlines.h"

#include "quic/qerr/errors.h"

namespace quic {

namespace {
// Both the deadline and the keep-alive check halve through here, so the timer wakes at the very
// instant KeepAliveDue turns true.
base::Duration Half(base::Duration d) { return base::Duration::Nanoseconds(d.Nanos() / 2); }
}  // namespace

SessionDeadline NextSessionDeadline(const SessionTiming& t) {
  const bool halfIdle = t.keepAlive && t.handshakeComplete && !t.keepAlivePingSent;
  SessionDeadline d{t.lastNetworkActivityTime + (halfIdle ? Half(t.idleTimeout) : t.idleTimeout)};
  if (!t.handshakeComplete) {
    base::Time h = t.sessionCreationTime + t.handshakeTimeout;
    if (h < d.at) d.at = h;
  }
  // An emptied list has nothing left to time out; its instant would be a past deadline the
  // timer fires at again and again.
  if (t.undecryptableQueued && !t.tooManyUndecryptableTime.IsZero()) {
    base::Time u = t.tooManyUndecryptableTime + kUndecryptableGrace;
    if (u < d.at) d.at = u;
  }
  // On a tie the pacing flag stays false.
  if (!t.pacingDeadline.IsZero() && t.pacingDeadline < d.at) d = {t.pacingDeadline, true};
  return d;
}

bool KeepAliveDue(const SessionTiming& t, base::Time now) {
  return t.keepAlive && t.handshakeComplete &&
         !(now - t.lastNetworkActivityTime < Half(t.idleTimeout));
}

base::Error SessionTimeoutError(const SessionTiming& t, base::Time now, bool undecryptableQueued) {
  // Strictly more than the grace must have passed, while the two checks below already fire at
  // their exact instant.
  if (!t.tooManyUndecryptableTime.IsZero() && now - t.tooManyUndecryptableTime > kUndecryptableGrace &&
      undecryptableQueued) {
    return qerr::Error(qerr::DecryptionFailure, "too many undecryptable packets received");
  }
  if (!t.handshakeComplete && !(now - t.sessionCreationTime < t.handshakeTimeout)) {
    return qerr::Error(qerr::HandshakeTimeout, "Crypto handshake did not complete in time.");
  }
  if (t.handshakeComplete && !(now - t.lastNetworkActivityTime < t.idleTimeout)) {
    return qerr::Error(qerr::NetworkIdleTimeout, "No recent network activity.");
  }
  return {};
}

}  // namespace quic
