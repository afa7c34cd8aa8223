// The TLS-based handshake variant (version 101): a TLS 1.3 handshake carried on stream 1,
// after which both sides derive 1-RTT packet keys from the exporter. The engine is OpenSSL's
// TLS 1.3 driven over memory buffers, so it speaks only with its own kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "quic/internal/crypto/aead.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/crypto_stream.h"

namespace quic::handshake {

inline constexpr uint16_t kTLSAES128GCMSHA256 = 0x1301;
inline constexpr uint16_t kTLSAES256GCMSHA384 = 0x1302;

// The engine's connection as the key derivation sees it.
class TLSController {
 public:
  virtual ~TLSController() = default;
  virtual base::Result<base::Bytes> ComputeExporter(const std::string& label,
                                                    base::ByteSpan context, size_t length) = 0;
  // The negotiated suite (0 before the handshake has chosen one).
  virtual uint16_t GetCipherSuite() = 0;
  // Runs the handshake to its end over the crypto stream.
  virtual base::Error Handshake() = 0;
};

using TLSKeyDerivationFunction = std::function<base::Result<std::shared_ptr<const crypto::AEAD>>(
    TLSController& conn, protocol::Perspective perspective)>;

// The exporter secret of the suite's hash length under "EXPORTER-QUIC client 1-RTT Secret"
// and "... server ..." (empty context), expanded with the TLS 1.3 HKDF-Expand-Label into the
// "key" and "iv" of each direction; the AEAD seals with the `perspective` side's keys.
base::Result<std::shared_ptr<const crypto::AEAD>> DeriveAESKeys(TLSController& conn,
                                                                protocol::Perspective perspective);

class CryptoSetupTLS final : public CryptoSetup {
 public:
  ~CryptoSetupTLS() override;

  // Not available for TLS: logged, and encryption stays on.
  void DisableCrypto() override;
  // No nonce exists for TLS: logged, and empty.
  base::Bytes DiversificationNonce() override;
  SealerAtLevel GetSealer() override;
  SealerAtLevel GetSealerForCryptoStream() override;
  base::Result<std::shared_ptr<const crypto::Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel level) override;
  // Returns no error once the keys exist and level 3 was announced (the queue is then closed).
  base::Error HandleCryptoStream() override;
  OpenResult Open(std::span<uint8_t> dst, base::ByteSpan ciphertext, protocol::PacketNumber pn,
                  base::ByteSpan ad) override;
  // Logged and ignored.
  void SetDiversificationNonce(base::Bytes nonce) override;

  TLSKeyDerivationFunction keyDerivation = DeriveAESKeys;

 private:
  friend base::Result<std::unique_ptr<CryptoSetupTLS>> NewCryptoSetupTLS(
      const std::string&, protocol::Perspective, protocol::VersionNumber,
      std::shared_ptr<const crypto::TLSConfig>, std::shared_ptr<CryptoStream>,
      std::shared_ptr<base::Chan<protocol::EncryptionLevel>>);
  CryptoSetupTLS() = default;

  std::shared_mutex mutex_;
  protocol::Perspective perspective_ = protocol::PerspectiveClient;
  std::unique_ptr<TLSController> conn_;
  std::shared_ptr<const crypto::AEAD> nullAEAD_;
  std::shared_ptr<const crypto::AEAD> aead_;
  std::shared_ptr<base::Chan<protocol::EncryptionLevel>> aeadChanged_;
};

// Fails when the configuration cannot be turned into the engine's (a certificate or key that
// does not parse, no certificate on a server).
base::Result<std::unique_ptr<CryptoSetupTLS>> NewCryptoSetupTLS(
    const std::string& hostname, protocol::Perspective perspective, protocol::VersionNumber version,
    std::shared_ptr<const crypto::TLSConfig> config, std::shared_ptr<CryptoStream> cryptoStream,
    std::shared_ptr<base::Chan<protocol::EncryptionLevel>> aeadChanged);

}  // namespace quic::handshake
