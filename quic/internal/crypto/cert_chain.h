// The server's side of certificates: the chain in its compressed form and the proof signer.
// The test gateway serves one chain for every server name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/cert_compression_data.h"

namespace quic::crypto {

class CertChain {
 public:
  virtual ~CertChain() = default;
  // The chain compressed for a client that announced these common sets ("CCS") and cached
  // certificates ("CCRT").
  virtual base::Result<base::Bytes> GetCertsCompressed(const std::string& sni,
                                                       base::ByteSpan common_set_hashes,
                                                       base::ByteSpan cached_hashes) const = 0;
  virtual base::Result<base::Bytes> GetLeafCert(const std::string& sni) const = 0;
  virtual base::Result<base::Bytes> SignServerProof(const std::string& sni, base::ByteSpan chlo,
                                                    base::ByteSpan scfg) const = 0;
};

// A chain (PEM or concatenated DER, leaf first) with the leaf's private key (PEM or DER). The
// key must be RSA or ECDSA and belong to the leaf.
base::Result<std::shared_ptr<const CertChain>> NewStaticCertChain(
    base::ByteSpan chain, base::ByteSpan private_key,
    std::shared_ptr<const CertCompressionData> common = CurrentCertCompressionData());

}  // namespace quic::crypto
