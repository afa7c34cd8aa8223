// What ending a session tells the peer, decided from the close reason alone: a
// CONNECTION_CLOSE on path 0, a public reset, or nothing. Also the reason a session is closed
// with when a version change replaces it, matched by identity.
#pragma once

#include "base/error.h"

namespace quic {

// The close reason of a session that a version change replaced.
const base::Error& VersionChangeError();

enum class PeerNotice { kNothing, kPublicReset, kConnectionClose };

struct CloseDecision {
  base::Error quicError;  // what the streams and flows fail with
  PeerNotice notice = PeerNotice::kNothing;
  bool errorLevelLog = false;  // "Closing CID %x with error: %s" rather than "Closing CID %x"
  bool closePaths = true;      // a version change leaves the paths to the new session
};

CloseDecision DecideClose(const base::Error& err, bool remote);

}  // namespace quic
