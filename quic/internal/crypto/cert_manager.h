// The server's certificate chain as the client holds it: decompression from the rejection,
// X.509 path validation, the proof check and the hashes the client hello announces. Used only
// by its connection's handshake task.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/cert_compression_data.h"
#include "quic/internal/crypto/tls_config.h"

namespace quic::crypto {

class CertManager {
 public:
  virtual ~CertManager() = default;
  // The 8-byte hashes of the common certificate sets ("CCS"): 16 bytes with the built-in data.
  virtual base::Bytes GetCommonCertificateHashes() const = 0;
  // The leaf's DER bytes, empty without a chain.
  virtual base::Bytes GetLeafCert() const = 0;
  virtual base::Result<uint64_t> GetLeafCertHash() const = 0;
  // Decompresses and parses a chain; replaces the held one only on success. Decompression
  // failures are QuicError InvalidCryptoMessageParameter "Certificate data invalid".
  virtual base::Error SetData(base::ByteSpan data) = 0;
  // Validates the leaf as a TLS server certificate for the configured server name, or for
  // `hostname` when none is configured.
  virtual base::Error Verify(const std::string& hostname) = 0;
  virtual bool VerifyServerProof(base::ByteSpan proof, base::ByteSpan chlo,
                                 base::ByteSpan scfg) const = 0;
};

// `config` may be null. `common` defaults to the process-wide compression data; null means
// the built-in data.
std::unique_ptr<CertManager> NewCertManager(
    std::shared_ptr<const TLSConfig> config,
    std::shared_ptr<const CertCompressionData> common = CurrentCertCompressionData());

}  // namespace quic::crypto
