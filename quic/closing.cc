/*
 * Turns a close reason into the error that streams fail with, the log level, the notice for the
 * peer and whether the paths close.
 */
#include "quic/closing.h"

#include "quic/qerr/errors.h"

namespace quic {

const base::Error& VersionChangeError() {
  return BASE_SHARED_ERROR(
      base::Error::New("closing session in order to recreate it with a new version"));
}

CloseDecision DecideClose(const base::Error& err, bool remote) {
  CloseDecision d;
  base::Error in = err ? err : qerr::CodeError(qerr::PeerGoingAway);
  d.quicError = qerr::IsQuicError(in) ? in : qerr::ToQuicError(in);
  const qerr::QuicError q = qerr::AsQuicError(d.quicError);
  d.errorLevelLog = q.ErrorCode != qerr::PeerGoingAway && q.ErrorCode != qerr::NetworkIdleTimeout;
  // Identity, not text, decides here, and the early return keeps kNothing and spares the paths
  // even when `remote` is set.
  if (err.Same(VersionChangeError())) {
    d.closePaths = false;
    return d;
  }
  if (remote) return d;
  // Both the code and the exact message must match; another message under the same code gets a
  // CONNECTION_CLOSE.
  const bool refused = q.ErrorCode == qerr::InvalidCryptoMessageParameter &&
                       (q.ErrorMessage == "HOL experiment. Unsupported" ||
                        q.ErrorMessage == "NSTP experiment. Unsupported");
  d.notice = q.ErrorCode == qerr::DecryptionFailure || refused ? PeerNotice::kPublicReset
                                                               : PeerNotice::kConnectionClose;
  return d;
}

}  // namespace quic
