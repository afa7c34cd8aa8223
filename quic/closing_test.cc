/*
 * Runs DecideClose over a table of close reasons and checks the four parts of each decision. The
 * rows cover local causes, closes that came from the peer, and the shared version-change reason
 * beside a fresh error of equal text.
 */
#include "quic/closing.h"

#include <gtest/gtest.h>

#include "quic/qerr/errors.h"

namespace quic {
namespace {

TEST(ClosingTest, WhatIsSentForEachCause) {
  struct Case {
    const char* name;
    base::Error err;
    bool remote;
    PeerNotice notice;
    // The code name, a colon and a space, then the message, so a bare code ends right after
    // "DecryptionFailure: ".
    std::string streamsFailWith;
    // False just for PeerGoingAway and NetworkIdleTimeout, whichever side closed; a public reset
    // from the peer still expects true.
    bool errorLog;
    bool closePaths;
  };
  // Plain errors carry no QUIC code and are expected to surface as InternalError. The two rows
  // with the version-change text differ in identity alone: the shared object gives kNothing and
  // leaves the paths open, while the fresh error gives kConnectionClose and closes them.
  const Case cases[] = {
      {"no error", {}, false, PeerNotice::kConnectionClose, "PeerGoingAway: ", false, true},
      {"idle", qerr::Error(qerr::NetworkIdleTimeout, "No recent network activity."), false,
       PeerNotice::kConnectionClose, "NetworkIdleTimeout: No recent network activity.", false,
       true},
      {"handshake time-out", qerr::Error(qerr::HandshakeTimeout, "Crypto handshake did not complete in time."),
       false, PeerNotice::kConnectionClose,
       "HandshakeTimeout: Crypto handshake did not complete in time.", true, true},
      {"undecryptable", qerr::Error(qerr::DecryptionFailure, "too many undecryptable packets received"),
       false, PeerNotice::kPublicReset, "DecryptionFailure: too many undecryptable packets received",
       true, true},
      {"bare code 12", qerr::CodeError(qerr::DecryptionFailure), false, PeerNotice::kPublicReset,
       "DecryptionFailure: ", true, true},
      {"HOL refusal",
       qerr::Error(qerr::InvalidCryptoMessageParameter, "HOL experiment. Unsupported"), false,
       PeerNotice::kPublicReset, "InvalidCryptoMessageParameter: HOL experiment. Unsupported",
       true, true},
      {"NSTP refusal",
       qerr::Error(qerr::InvalidCryptoMessageParameter, "NSTP experiment. Unsupported"), false,
       PeerNotice::kPublicReset, "InvalidCryptoMessageParameter: NSTP experiment. Unsupported",
       true, true},
      {"other code 34", qerr::Error(qerr::InvalidCryptoMessageParameter, "other"), false,
       PeerNotice::kConnectionClose, "InvalidCryptoMessageParameter: other", true, true},
      {"peer close", qerr::Error(qerr::PeerGoingAway, "close session by controller"), true,
       PeerNotice::kNothing, "PeerGoingAway: close session by controller", false, true},
      {"peer public reset", qerr::Error(qerr::PublicReset, "reset"), true, PeerNotice::kNothing,
       "PublicReset: reset", true, true},
      {"version change", VersionChangeError(), false, PeerNotice::kNothing,
       "InternalError: closing session in order to recreate it with a new version", true, false},
      {"an equal text is not the version change",
       base::Error::New("closing session in order to recreate it with a new version"), false,
       PeerNotice::kConnectionClose,
       "InternalError: closing session in order to recreate it with a new version", true, true},
      {"plain error", base::Error::New("send failed"), false, PeerNotice::kConnectionClose,
       "InternalError: send failed", true, true},
  };
  // The row name goes into each failure message, since all rows share these checks and the line
  // number would not tell them apart.
  for (const auto& c : cases) {
    CloseDecision d = DecideClose(c.err, c.remote);
    EXPECT_EQ(d.notice, c.notice) << c.name;
    EXPECT_EQ(d.quicError.Text(), c.streamsFailWith) << c.name;
    EXPECT_EQ(d.errorLevelLog, c.errorLog) << c.name;
    EXPECT_EQ(d.closePaths, c.closePaths) << c.name;
  }
}

}  // namespace
}  // namespace quic
