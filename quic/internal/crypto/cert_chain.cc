/*
 * Serves one fixed certificate chain and signs server proofs with its leaf's key, whatever server
 * name is asked for. NewStaticCertChain does all the checking once, up front, and the object it
 * returns then only reads its members. Compression and signing are delegated to the shared
 * helpers.
 */
#include "quic/internal/crypto/cert_chain.h"

#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/server_proof.h"
#include "quic/internal/crypto/x509_util.h"

namespace quic::crypto {

namespace {

class StaticCertChain final : public CertChain {
 public:
  StaticCertChain(std::vector<base::Bytes> chain, EvpPkeyPtr key,
                  std::shared_ptr<const CertCompressionData> common)
      : chain_(std::move(chain)), key_(std::move(key)), common_(std::move(common)) {}

  base::Result<base::Bytes> GetCertsCompressed(const std::string&, base::ByteSpan common_set_hashes,
                                               base::ByteSpan cached_hashes) const override {
    return CompressChain(chain_, common_set_hashes, cached_hashes, *common_);
  }

  // Indexing is valid because the factory refuses an empty chain.
  base::Result<base::Bytes> GetLeafCert(const std::string&) const override { return chain_[0]; }

  base::Result<base::Bytes> SignServerProof(const std::string&, base::ByteSpan chlo,
                                            base::ByteSpan scfg) const override {
    // The namespace is spelled out because this method's own name hides the free function.
    return crypto::SignServerProof(key_.get(), chlo, scfg);
  }

 private:
  std::vector<base::Bytes> chain_;
  EvpPkeyPtr key_;
  std::shared_ptr<const CertCompressionData> common_;
};

}  // namespace

base::Result<std::shared_ptr<const CertChain>> NewStaticCertChain(
    base::ByteSpan chain, base::ByteSpan private_key,
    std::shared_ptr<const CertCompressionData> common) {
  auto certs = ParseCertificates(chain);
  if (!certs.ok()) return certs.error();
  if (certs->empty()) return base::Error::New("certificate chain is empty");
  auto leaf = ParseCertificate((*certs)[0]);
  if (!leaf.ok()) return leaf.error();
  auto key = ParsePrivateKey(private_key);
  if (!key.ok()) return key.error();
  int id = EVP_PKEY_get_base_id(key->get());
  // Other key types, such as Ed25519, are turned down at construction instead of at the first
  // signature.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    return base::Error::New("server proof: unsupported key type");
  }
  // A mismatched key would otherwise go unnoticed here and yield proofs that clients cannot verify
  // against the leaf.
  if (X509_check_private_key(leaf->get(), key->get()) != 1) {
    return base::Error::New("private key does not match the leaf certificate");
  }
  // An explicit null selects the built-in data; leaving the argument out selects the current data
  // instead.
  if (!common) common = BuiltinCertCompressionData();
  return std::shared_ptr<const CertChain>(std::make_shared<StaticCertChain>(
      std::move(certs).value(), std::move(key).value(), std::move(common)));
}

}  // namespace quic::crypto
