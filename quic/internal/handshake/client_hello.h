// The client hello: which tags it carries in each handshake state, its padding to a full
// packet, and the sending step with its limit of three attempts.
#pragma once

#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/crypto_stream.h"
#include "quic/internal/handshake/tags.h"
#include "quic/internal/handshake/transport_parameters.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// A connection sends at most this many client hellos.
inline constexpr int kMaxClientHellos = 3;
// The entries of a padded hello (8 index bytes per entry plus the values) fill this much.
inline constexpr size_t kClientHelloMinSize = 1024;

// What the hello is built from: the client's handshake state at the time of sending. The
// pointers must stay valid for the call; empty byte strings mean "not held".
struct ClientHelloInputs {
  std::string hostname;
  protocol::VersionNumber version = 0;
  const crypto::CertManager* certManager = nullptr;
  const ConnectionParametersManager* connectionParameters = nullptr;
  const TransportParameters* params = nullptr;
  bool disableEncryption = false;
  base::ByteSpan stk;
  base::ByteSpan sno;
  // Set once a server configuration is known.
  bool haveServerConfig = false;
  base::ByteSpan scid;
  base::ByteSpan clientPublicKey;  // the client's X25519 value for that configuration
  base::ByteSpan nonc;
};

base::Result<TagMap> getTags(const ClientHelloInputs& in);
// Adds "PAD" so that the entries fill kClientHelloMinSize bytes.
void addPadding(TagMap& tags);

// Counts the attempt in `counter`, builds, pads and writes one hello in a single write, and
// keeps its bytes in `lastSentCHLO`. The fourth attempt fails with CryptoTooManyRejects and
// writes nothing; any failure leaves `lastSentCHLO` as it was. `beforeWrite`, when given,
// sees the hello's bytes just before they are written.
base::Error sendCHLO(const ClientHelloInputs& in, int& counter, CryptoStream& stream,
                     base::Bytes& lastSentCHLO,
                     const std::function<void(const base::Bytes&)>& beforeWrite = {});

}  // namespace quic::handshake
