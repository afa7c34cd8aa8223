// The gQUIC error codes and QuicError, the error record that pairs a code with a message.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quic::qerr {

using ErrorCode = uint32_t;

inline constexpr ErrorCode InternalError = 1;
inline constexpr ErrorCode StreamDataAfterTermination = 2;
inline constexpr ErrorCode InvalidPacketHeader = 3;
inline constexpr ErrorCode InvalidFrameData = 4;
inline constexpr ErrorCode InvalidFecData = 5;
inline constexpr ErrorCode InvalidRstStreamData = 6;
inline constexpr ErrorCode InvalidConnectionCloseData = 7;
inline constexpr ErrorCode InvalidGoawayData = 8;
inline constexpr ErrorCode InvalidAckData = 9;
inline constexpr ErrorCode InvalidVersionNegotiationPacket = 10;
inline constexpr ErrorCode InvalidPublicRstPacket = 11;
inline constexpr ErrorCode DecryptionFailure = 12;
inline constexpr ErrorCode EncryptionFailure = 13;
inline constexpr ErrorCode PacketTooLarge = 14;
inline constexpr ErrorCode PeerGoingAway = 16;
inline constexpr ErrorCode InvalidStreamID = 17;
inline constexpr ErrorCode TooManyOpenStreams = 18;
inline constexpr ErrorCode PublicReset = 19;
inline constexpr ErrorCode InvalidVersion = 20;
inline constexpr ErrorCode InvalidHeaderID = 22;
inline constexpr ErrorCode InvalidNegotiatedValue = 23;
inline constexpr ErrorCode DecompressionFailure = 24;
inline constexpr ErrorCode NetworkIdleTimeout = 25;
inline constexpr ErrorCode ErrorMigratingAddress = 26;
inline constexpr ErrorCode PacketWriteError = 27;
inline constexpr ErrorCode HandshakeFailed = 28;
inline constexpr ErrorCode CryptoTagsOutOfOrder = 29;
inline constexpr ErrorCode CryptoTooManyEntries = 30;
inline constexpr ErrorCode CryptoInvalidValueLength = 31;
inline constexpr ErrorCode CryptoMessageAfterHandshakeComplete = 32;
inline constexpr ErrorCode InvalidCryptoMessageType = 33;
inline constexpr ErrorCode InvalidCryptoMessageParameter = 34;
inline constexpr ErrorCode CryptoMessageParameterNotFound = 35;
inline constexpr ErrorCode CryptoMessageParameterNoOverlap = 36;
inline constexpr ErrorCode CryptoMessageIndexNotFound = 37;
inline constexpr ErrorCode CryptoInternalError = 38;
inline constexpr ErrorCode CryptoVersionNotSupported = 39;
inline constexpr ErrorCode CryptoNoSupport = 40;
inline constexpr ErrorCode CryptoTooManyRejects = 41;
inline constexpr ErrorCode ProofInvalid = 42;
inline constexpr ErrorCode CryptoDuplicateTag = 43;
inline constexpr ErrorCode CryptoEncryptionLevelIncorrect = 44;
inline constexpr ErrorCode CryptoServerConfigExpired = 45;
inline constexpr ErrorCode InvalidStreamData = 46;
inline constexpr ErrorCode MissingPayload = 48;
inline constexpr ErrorCode InvalidPriority = 49;
inline constexpr ErrorCode EmptyStreamFrameNoFin = 50;
inline constexpr ErrorCode PacketReadError = 51;
inline constexpr ErrorCode InvalidChannelIDSignature = 52;
inline constexpr ErrorCode CryptoSymmetricKeySetupFailed = 53;
inline constexpr ErrorCode CryptoMessageWhileValidatingClientHello = 54;
inline constexpr ErrorCode VersionNegotiationMismatch = 55;
inline constexpr ErrorCode InvalidHeadersStreamData = 56;
inline constexpr ErrorCode InvalidWindowUpdateData = 57;
inline constexpr ErrorCode InvalidBlockedData = 58;
inline constexpr ErrorCode FlowControlReceivedTooMuchData = 59;
inline constexpr ErrorCode InvalidStopWaitingData = 60;
inline constexpr ErrorCode UnencryptedStreamData = 61;
inline constexpr ErrorCode ConnectionIPPooled = 62;
inline constexpr ErrorCode FlowControlSentTooMuchData = 63;
inline constexpr ErrorCode FlowControlInvalidWindow = 64;
inline constexpr ErrorCode CryptoUpdateBeforeHandshakeComplete = 65;
inline constexpr ErrorCode HandshakeTimeout = 67;
inline constexpr ErrorCode TooManyOutstandingSentPackets = 68;
inline constexpr ErrorCode TooManyOutstandingReceivedPackets = 69;
inline constexpr ErrorCode ConnectionCancelled = 70;
inline constexpr ErrorCode BadPacketLossRate = 71;
inline constexpr ErrorCode CryptoHandshakeStatelessReject = 72;
inline constexpr ErrorCode PublicResetsPostHandshake = 73;
inline constexpr ErrorCode TimeoutsWithOpenStreams = 74;
inline constexpr ErrorCode FailedToSerializePacket = 75;
inline constexpr ErrorCode TooManyAvailableStreams = 76;
inline constexpr ErrorCode UnencryptedFecData = 77;
inline constexpr ErrorCode InvalidPathCloseData = 78;
inline constexpr ErrorCode BadMultipathFlag = 79;
inline constexpr ErrorCode IPAddressChanged = 80;
inline constexpr ErrorCode ConnectionMigrationNoMigratableStreams = 81;
inline constexpr ErrorCode ConnectionMigrationTooManyChanges = 82;
inline constexpr ErrorCode ConnectionMigrationNoNewNetwork = 83;
inline constexpr ErrorCode ConnectionMigrationNonMigratableStream = 84;
inline constexpr ErrorCode TooManyRtos = 85;
inline constexpr ErrorCode ErrorMigratingPort = 86;
inline constexpr ErrorCode OverlappingStreamData = 87;
inline constexpr ErrorCode AttemptToSendUnencryptedStreamData = 88;
inline constexpr ErrorCode HeadersStreamDataDecompressFailure = 97;

// The code's name, or "ErrorCode(%d)" for a number without one.
std::string ErrorCodeString(ErrorCode c);

// A bare code used as an error: kind kCode, text its name.
base::Error CodeError(ErrorCode c);

// A QuicError: kind kQuic, text "<name>: <message>"; Code() and Detail() give the fields.
base::Error Error(ErrorCode c, std::string message);

struct QuicError {
  ::quic::qerr::ErrorCode ErrorCode = 0;
  std::string ErrorMessage;
};

bool IsQuicError(const base::Error& e);
// The code and message of a kQuic or kCode error.
QuicError AsQuicError(const base::Error& e);
// True for NetworkIdleTimeout, HandshakeTimeout and TimeoutsWithOpenStreams.
bool Timeout(ErrorCode c);
bool IsTimeout(const base::Error& e);

// A QuicError for any present error: a bare code gets an empty message, a QuicError comes back
// as the same record, any other error is logged at error level of the process logger as an
// internal error and gets code 1.
base::Error ToQuicError(const base::Error& e);

}  // namespace quic::qerr
