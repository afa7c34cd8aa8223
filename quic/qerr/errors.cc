/*
 * Names the gQUIC error codes and converts between bare codes, QuicErrors and other errors.
 * CodeError and Error both take their text from ErrorCodeString and also store the number, so the
 * readers further down go by an error's kind and code and do not parse text. An error of a kind
 * other than kQuic or kCode is treated as InternalError, with its text as the message. AsQuicError
 * gives just the two fields, while ToQuicError gives an error that can be passed on, and logs when
 * it has to fall back to InternalError.
 */
#include "quic/qerr/errors.h"

#include <cstdio>

#include "base/log.h"

namespace quic::qerr {

// The case numbers repeat the constants of errors.h by hand, so a code added there needs a case
// here too, or it prints as a bare number.
std::string ErrorCodeString(ErrorCode c) {
  switch (c) {
    case 1:
      return "InternalError";
    case 2:
      return "StreamDataAfterTermination";
    case 3:
      return "InvalidPacketHeader";
    case 4:
      return "InvalidFrameData";
    case 5:
      return "InvalidFecData";
    case 6:
      return "InvalidRstStreamData";
    case 7:
      return "InvalidConnectionCloseData";
    case 8:
      return "InvalidGoawayData";
    case 9:
      return "InvalidAckData";
    case 10:
      return "InvalidVersionNegotiationPacket";
    case 11:
      return "InvalidPublicRstPacket";
    case 12:
      return "DecryptionFailure";
    case 13:
      return "EncryptionFailure";
    case 14:
      return "PacketTooLarge";
    case 16:
      return "PeerGoingAway";
    case 17:
      return "InvalidStreamID";
    case 18:
      return "TooManyOpenStreams";
    case 19:
      return "PublicReset";
    case 20:
      return "InvalidVersion";
    case 22:
      return "InvalidHeaderID";
    case 23:
      return "InvalidNegotiatedValue";
    case 24:
      return "DecompressionFailure";
    case 25:
      return "NetworkIdleTimeout";
    case 26:
      return "ErrorMigratingAddress";
    case 27:
      return "PacketWriteError";
    case 28:
      return "HandshakeFailed";
    case 29:
      return "CryptoTagsOutOfOrder";
    case 30:
      return "CryptoTooManyEntries";
    case 31:
      return "CryptoInvalidValueLength";
    case 32:
      return "CryptoMessageAfterHandshakeComplete";
    case 33:
      return "InvalidCryptoMessageType";
    case 34:
      return "InvalidCryptoMessageParameter";
    case 35:
      return "CryptoMessageParameterNotFound";
    case 36:
      return "CryptoMessageParameterNoOverlap";
    case 37:
      return "CryptoMessageIndexNotFound";
    case 38:
      return "CryptoInternalError";
    case 39:
      return "CryptoVersionNotSupported";
    case 40:
      return "CryptoNoSupport";
    case 41:
      return "CryptoTooManyRejects";
    case 42:
      return "ProofInvalid";
    case 43:
      return "CryptoDuplicateTag";
    case 44:
      return "CryptoEncryptionLevelIncorrect";
    case 45:
      return "CryptoServerConfigExpired";
    case 46:
      return "InvalidStreamData";
    case 48:
      return "MissingPayload";
    case 49:
      return "InvalidPriority";
    case 50:
      return "EmptyStreamFrameNoFin";
    case 51:
      return "PacketReadError";
    case 52:
      return "InvalidChannelIDSignature";
    case 53:
      return "CryptoSymmetricKeySetupFailed";
    case 54:
      return "CryptoMessageWhileValidatingClientHello";
    case 55:
      return "VersionNegotiationMismatch";
    case 56:
      return "InvalidHeadersStreamData";
    case 57:
      return "InvalidWindowUpdateData";
    case 58:
      return "InvalidBlockedData";
    case 59:
      return "FlowControlReceivedTooMuchData";
    case 60:
      return "InvalidStopWaitingData";
    case 61:
      return "UnencryptedStreamData";
    case 62:
      return "ConnectionIPPooled";
    case 63:
      return "FlowControlSentTooMuchData";
    case 64:
      return "FlowControlInvalidWindow";
    case 65:
      return "CryptoUpdateBeforeHandshakeComplete";
    case 67:
      return "HandshakeTimeout";
    case 68:
      return "TooManyOutstandingSentPackets";
    case 69:
      return "TooManyOutstandingReceivedPackets";
    case 70:
      return "ConnectionCancelled";
    case 71:
      return "BadPacketLossRate";
    case 72:
      return "CryptoHandshakeStatelessReject";
    case 73:
      return "PublicResetsPostHandshake";
    case 74:
      return "TimeoutsWithOpenStreams";
    case 75:
      return "FailedToSerializePacket";
    case 76:
      return "TooManyAvailableStreams";
    case 77:
      return "UnencryptedFecData";
    case 78:
      return "InvalidPathCloseData";
    case 79:
      return "BadMultipathFlag";
    case 80:
      return "IPAddressChanged";
    case 81:
      return "ConnectionMigrationNoMigratableStreams";
    case 82:
      return "ConnectionMigrationTooManyChanges";
    case 83:
      return "ConnectionMigrationNoNewNetwork";
    case 84:
      return "ConnectionMigrationNonMigratableStream";
    case 85:
      return "TooManyRtos";
    case 86:
      return "ErrorMigratingPort";
    case 87:
      return "OverlappingStreamData";
    case 88:
      return "AttemptToSendUnencryptedStreamData";
    case 97:
      return "HeadersStreamDataDecompressFailure";
    // The numbering has gaps (15, 21, 47, 66 and 89 to 96), and any 32-bit value may be passed in.
    // Such a number stays readable: 15 gives "ErrorCode(15)".
    default:
      return "ErrorCode(" + std::to_string(c) + ")";
  }
}

// No message is stored, which is why AsQuicError and ToQuicError use an empty one for this kind.
base::Error CodeError(ErrorCode c) {
  return base::Error::Make(base::ErrorKind::kCode, ErrorCodeString(c), c);
}

base::Error Error(ErrorCode c, std::string message) {
  // Built before `message` is moved into the record. Error(25, "idle") has the text
  // "NetworkIdleTimeout: idle" and the detail "idle"; with an empty message the text still ends in
  // ": ".
  std::string text = ErrorCodeString(c) + ": " + message;
  return base::Error::Make(base::ErrorKind::kQuic, std::move(text), c, std::move(message));
}

// Presence is tested first, so an absent error gives false. A bare code gives false as well,
// although it carries a gQUIC code.
bool IsQuicError(const base::Error& e) { return e && e.Kind() == base::ErrorKind::kQuic; }

// For a QuicError the message comes from Detail(), not Text(), so the code's name is not repeated
// in it.
QuicError AsQuicError(const base::Error& e) {
  if (e.Kind() == base::ErrorKind::kQuic) return {e.Code(), e.Detail()};
  if (e.Kind() == base::ErrorKind::kCode) return {e.Code(), std::string()};
  return {InternalError, e.Text()};
}

// Works on the number alone; IsTimeout adds the check of the error's kind.
bool Timeout(ErrorCode c) {
  return c == NetworkIdleTimeout || c == HandshakeTimeout || c == TimeoutsWithOpenStreams;
}

// The kind is checked before the code because a number held by another kind of error is not a
// gQUIC code: a 25 there must not pass for NetworkIdleTimeout.
bool IsTimeout(const base::Error& e) {
  return (e.Kind() == base::ErrorKind::kQuic || e.Kind() == base::ErrorKind::kCode) &&
         Timeout(e.Code());
}

base::Error ToQuicError(const base::Error& e) {
  // Returned as it is, so converting twice does not put the code's name in front of the text
  // again.
  if (e.Kind() == base::ErrorKind::kQuic) return e;
  // Keeps the code, so a timeout stays a timeout: a bare 67 becomes "HandshakeTimeout: ", and
  // IsTimeout is true before and after.
  if (e.Kind() == base::ErrorKind::kCode) return Error(e.Code(), std::string());
  // The original kind and code are lost in the conversion; the text survives both in the log and
  // as the message, so "x" becomes "InternalError: x".
  LOG_ERROR("Internal error: %s", e.Text());
  return Error(InternalError, e.Text());
}

}  // namespace quic::qerr
