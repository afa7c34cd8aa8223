// The server side of the crypto handshake: answers inchoate client hellos with a rejection
// (configuration, token, and once the token proves the client's address, the proof and the
// chain), and a complete hello with the server hello, deriving the initial keys with its own
// diversification nonce and the forward-secure keys with the ephemeral key.
//
// Threads: HandleCryptoStream runs on the connection's handshake task; Open runs on the packet
// path; the sealer getters on the packer. Each may be called from any task.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/latch.h"
#include "base/net/ip.h"
#include "quic/internal/crypto/key_derivation.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/crypto_stream.h"
#include "quic/internal/handshake/ephemeral_key_cache.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/internal/handshake/source_address_token.h"

namespace quic::handshake {

// The value of "SVID" in every rejection.
inline constexpr char kServerID[] = "fennix";
// A raw client hello shorter than this is refused: the padding keeps the server from
// amplifying small spoofed packets.
inline constexpr size_t kClientHelloMinimumSize = 1024;

struct CryptoSetupServerParams {
  protocol::ConnectionID connID = 0;
  base::net::UDPAddr remoteAddr;
  protocol::VersionNumber version = 0;
  // Most preferred first; announced in "VER" of the server hello.
  std::vector<protocol::VersionNumber> supportedVersions;
  std::shared_ptr<const ServerConfig> scfg;
  std::shared_ptr<CryptoStream> cryptoStream;
  // Outlives the crypto setup.
  ConnectionParametersManager* connectionParameters = nullptr;
  // Decides whether a token proves the client's address. None: NewAddressCookieCheck on
  // `clock`, so a missing check refuses rather than accepting or failing.
  AcceptSTKCallback acceptSTK;
  // Receives 2, then 3 (or 4 with encryption disabled), then is closed once the first
  // forward-secure packet opened. Room for 2 entries, so these sends never wait.
  std::shared_ptr<base::Chan<protocol::EncryptionLevel>> aeadChanged;
  // Tokens from another source (several servers sharing a secret); none: a new random one.
  std::shared_ptr<const StkSource> stkSource;
  // Required: one cache shared by every server connection of the process, made by the
  // program on its clock.
  std::shared_ptr<EphemeralKeyCache> ephemeralKeys;
  // None: the system clock.
  base::Clock* clock = nullptr;
};

class CryptoSetupServer final : public CryptoSetup {
 public:
  ~CryptoSetupServer() override;

  void DisableCrypto() override;
  base::Bytes DiversificationNonce() override;
  SealerAtLevel GetSealer() override;
  SealerAtLevel GetSealerForCryptoStream() override;
  base::Result<std::shared_ptr<const crypto::Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel level) override;
  // Returns no error once the server hello has been written; that ends the server's part.
  base::Error HandleCryptoStream() override;
  OpenResult Open(std::span<uint8_t> dst, base::ByteSpan ciphertext, protocol::PacketNumber pn,
                  base::ByteSpan ad) override;
  // A server never receives a nonce; a call is logged and ignored.
  void SetDiversificationNonce(base::Bytes nonce) override;

  // For tests: the derivation the setup uses.
  crypto::QuicCryptoKeyDerivationFunction keyDerivation = crypto::DeriveQuicCryptoAESKeys;

 private:
  friend base::Result<std::unique_ptr<CryptoSetupServer>> NewCryptoSetup(CryptoSetupServerParams p);
  explicit CryptoSetupServer(CryptoSetupServerParams p);

  // True once the server hello was written.
  base::Result<bool> handleMessage(const base::Bytes& chloData, const HandshakeMessage& msg);
  bool isInchoateCHLO(const TagMap& m, base::ByteSpan cert);
  bool acceptSTK(base::ByteSpan token);
  base::Result<base::Bytes> handleInchoateCHLO(const std::string& sni, const base::Bytes& chlo,
                                               const TagMap& m);
  base::Result<base::Bytes> handleCHLO(const std::string& sni, const base::Bytes& chlo,
                                       const TagMap& m);

  CryptoSetupServerParams p_;
  base::Clock* clock_;
  std::unique_ptr<CookieGenerator> stkGenerator_;
  std::shared_ptr<EphemeralKeyCache> ephemeralKeys_;

  std::shared_mutex mutex_;
  base::Bytes diversificationNonce_;
  std::atomic<bool> disableEncryption_{false};
  std::shared_ptr<const crypto::AEAD> nullAEAD_;
  std::shared_ptr<const crypto::AEAD> secureAEAD_;
  std::shared_ptr<const crypto::AEAD> forwardSecureAEAD_;
  std::shared_ptr<const crypto::AEAD> disableAEAD_;
  std::atomic<bool> receivedForwardSecurePacket_{false};
  std::atomic<bool> receivedSecurePacket_{false};
  base::Latch sentSHLO_;
};

// Fails only when no token source can be made, or a required parameter is missing.
base::Result<std::unique_ptr<CryptoSetupServer>> NewCryptoSetup(CryptoSetupServerParams p);

}  // namespace quic::handshake
