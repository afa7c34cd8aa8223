// The client side of the crypto handshake on stream 1, and the keeper of one connection's
// packet protection: it answers rejections with new hellos, checks the server's chain and
// proof, derives the initial and forward-secure keys and announces each level to the session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/internal/crypto/curve25519_kex.h"
#include "quic/internal/crypto/key_derivation.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/crypto_stream.h"
#include "quic/internal/handshake/transport_parameters.h"

namespace quic::handshake {

// The server configuration as the client holds it, with the client's own key pair for it.
struct ServerConfigClient {
  base::Bytes raw;
  base::Bytes ID;       // 16 bytes
  base::Bytes obit;     // 8 bytes
  uint64_t expiry = 0;  // seconds since 1970-01-01 UTC
  std::shared_ptr<const crypto::KeyExchange> kex;
  base::Bytes sharedSecret;

  bool ExpiredAt(base::WallTime now) const;
};

// Parses the "SCFG" value of a rejection and makes the client's key pair for it.
base::Result<std::shared_ptr<ServerConfigClient>> parseServerConfig(base::ByteSpan data);

// The level queue: the session makes it with room for two levels.
using AEADChangedChan = base::Chan<protocol::EncryptionLevel>;

// What production leaves at its defaults and tests replace.
struct CryptoSetupClientOptions {
  base::Clock* clock = nullptr;  // nullptr: the system clock
  std::string cacheDir;          // handshake cache files; empty: the working directory
  crypto::QuicCryptoKeyDerivationFunction keyDerivation;  // empty: DeriveQuicCryptoAESKeys
  // Tests: runs on the handshake task, with no lock held, before a server hello is handled.
  std::function<void()> beforeServerHello;
};

base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(
    const std::string& hostname, protocol::ConnectionID connID, protocol::VersionNumber version,
    std::shared_ptr<CryptoStream> cryptoStream, std::shared_ptr<const crypto::TLSConfig> tlsConfig,
    std::shared_ptr<ConnectionParametersManager> connectionParameters,
    std::shared_ptr<AEADChangedChan> aeadChanged, const TransportParameters& params,
    std::vector<protocol::VersionNumber> negotiatedVersions, CryptoSetupClientOptions options = {});

// True when the server hello's "VER" list repeats the version negotiation's list.
bool validateVersionList(base::ByteSpan verTags,
                         const std::vector<protocol::VersionNumber>& negotiatedVersions);

}  // namespace quic::handshake
