// Runs a client and a server crypto setup against each other in one process. Stream 1 is a
// byte pipe each way; between them a pump carries each handshake message as one packet,
// sealed with the sender's crypto-stream sealer (server packets at the initial level carry
// the diversification nonce, as its packer puts it in the header) and opened by the
// receiver, so every level's keys are exercised. Packets that cannot be opened yet are kept
// and retried when the receiver announces a level, as the session does.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// The faults the harness can inject; each but the forged nonce ends the handshake with its own
// error:
//   wrong-roots       the client trusts another root
//   corrupt-proof     one byte of the rejection's proof is flipped on the way
//   expired-scfg      the server configuration expired an hour ago
//   too-many-rejects  the server never accepts the client's token
//   forged-nonce-first  a copy of the server's hello, with another diversification nonce,
//                     arrives just before it
//   unencrypted-shlo  the server hello travels unencrypted, without a nonce
const std::vector<std::string>& HandshakeLoopbackFaults();

struct HandshakeLoopbackOptions {
  bool disableCrypto = false;
  std::string fault;  // empty: none
  protocol::VersionNumber version = protocol::Version39;
  // A bound on the whole run on the system clock, so a stalled handshake still returns.
  base::Duration limit = base::Duration::Seconds(30);
};

struct HandshakeLoopbackSide {
  // Levels announced on the side's level queue, in order, and whether it was closed.
  std::vector<protocol::EncryptionLevel> levels;
  bool levelsClosed = false;
  // The error its handshake task ended with; the client's ends when the harness closes the
  // stream after a successful handshake, which is not counted as a failure.
  base::Error error;
  // The level at which this side opened the peer's packet sent after the handshake (0: none).
  protocol::EncryptionLevel openedPeerPacketAt = protocol::EncryptionUnspecified;
  // That packet as this side sealed it.
  base::Bytes sealedSample;
};

struct HandshakeLoopbackResult {
  HandshakeLoopbackSide client, server;
  int clientHellos = 0;
  // The "CCS" value of each client hello, in order (empty for a hello without one).
  std::vector<base::Bytes> helloCCS;
  // The certificate data ("CRT\xff") of the last rejection that carried one, as sent.
  base::Bytes certificateData;
  std::vector<std::string> trace;  // one line per packet: direction, message tag, level
  // The first failure: the client's, else the server's, else a packet that did not open.
  base::Error error;
};

// Fails only when the setups cannot be made (bad fault name, key or certificate creation).
base::Result<HandshakeLoopbackResult> RunHandshakeLoopback(const HandshakeLoopbackOptions& o);

// "2 3 closed" for a level list.
std::string LevelsString(const HandshakeLoopbackSide& s);

}  // namespace quic::handshake
