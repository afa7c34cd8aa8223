/*
 * Decompresses the server's certificate chain, parses it, and answers questions about it: leaf
 * bytes and hash, path validity, and the server's proof. SetData fills two parallel vectors, DER
 * bytes and parsed certificates, with the leaf at index 0; the leaf and verification methods read
 * them, so a chain has to be loaded before Verify or VerifyServerProof can succeed. Verify builds
 * a fresh OpenSSL store and context on each call and keeps no verdict, so VerifyServerProof does
 * not depend on it and the caller has to ask for both.
 */
#include "quic/internal/crypto/cert_manager.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/crypto_log.h"
#include "quic/internal/crypto/fnv.h"
#include "quic/internal/crypto/server_proof.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/qerr/errors.h"

namespace quic::crypto {

namespace {

constexpr const char* kNoChain = "CertManager BUG: No certicifate chain loaded";

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  // Frees the stack but not the certificates in it, which chain_ still owns; sk_X509_pop_free with
  // X509_free would release them a second time.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

class CertManagerImpl final : public CertManager {
 public:
  CertManagerImpl(std::shared_ptr<const TLSConfig> config,
                  std::shared_ptr<const CertCompressionData> common)
      : config_(std::move(config)), common_(std::move(common)) {
    if (!common_) common_ = BuiltinCertCompressionData();
  }

  base::Bytes GetCommonCertificateHashes() const override { return common_->CommonSetHashes(); }

  base::Bytes GetLeafCert() const override { return der_.empty() ? base::Bytes{} : der_[0]; }

  base::Result<uint64_t> GetLeafCertHash() const override {
    if (der_.empty()) return base::Error::New(kNoChain);
    return HashCert(der_[0]);
  }

  base::Error SetData(base::ByteSpan data) override {
    auto certs = DecompressChain(data, *common_);
    if (!certs.ok()) {
      return qerr::Error(qerr::InvalidCryptoMessageParameter, "Certificate data invalid");
    }
    // Parsing goes into a local vector so that one bad certificate leaves the held chain
    // untouched. If the third of three fails to parse, its error is returned with der_ and chain_
    // as they were.
    std::vector<X509Ptr> parsed;
    for (const auto& c : *certs) {
      auto x = ParseCertificate(c);
      if (!x.ok()) return x.error();
      parsed.push_back(std::move(x).value());
    }
    der_ = std::move(certs).value();
    chain_ = std::move(parsed);
    return {};
  }

  base::Error Verify(const std::string& hostname) override {
    if (chain_.empty()) return base::Error::New(kNoChain);
    if (config_ && config_->InsecureSkipVerify) {
      LogWarning(
          "server certificate not verified: no server name is configured, so any party on the "
          "path can impersonate the server");
      return {};
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return base::Error::New("x509: cannot create certificate store");
    // Configured roots replace the system ones rather than adding to them; a list that is set but
    // empty leaves the store without trust anchors, so no chain validates.
    if (config_ && config_->RootCAs) {
      for (const auto& der : *config_->RootCAs) {
        auto x = ParseCertificate(der);
        if (!x.ok()) return x.error();
        // The store takes its own reference, so x may release its certificate at the end of each
        // pass.
        X509_STORE_add_cert(store.get(), x->get());
      }
    } else if (X509_STORE_set_default_paths(store.get()) != 1) {
      return base::Error::New("x509: failed to load system roots");
    }
    std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
    // The leaf at index 0 is passed separately below. The rest only help to build a path and gain
    // no trust by being sent.
    for (size_t i = 1; i < chain_.size(); ++i) sk_X509_push(intermediates.get(), chain_[i].get());

    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), chain_[0].get(), intermediates.get()) != 1) {
      return base::Error::New("x509: cannot set up verification");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // With no clock configured, OpenSSL checks the validity dates against the current time.
    if (config_ && config_->Time) {
      X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(config_->Time().UnixSeconds()));
    }
    std::string name = (config_ && !config_->ServerName.empty()) ? config_->ServerName : hostname;
    // Names are matched against the subject alternative names only.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
        return base::Error::New("x509: invalid server name");
      }
    }
    if (X509_verify_cert(ctx.get()) == 1) return {};
    int err = X509_STORE_CTX_get_error(ctx.get());
    return base::Error::New(std::string("x509: ") + X509_verify_cert_error_string(err));
  }

  bool VerifyServerProof(base::ByteSpan proof, base::ByteSpan chlo,
                         base::ByteSpan scfg) const override {
    if (chain_.empty()) return false;
    // The crypto:: qualifier reaches the free function, which this method's own name hides.
    return crypto::VerifyServerProof(chain_[0].get(), proof, chlo, scfg);
  }

 private:
  std::shared_ptr<const TLSConfig> config_;
  std::shared_ptr<const CertCompressionData> common_;
  std::vector<base::Bytes> der_;
  std::vector<X509Ptr> chain_;
};

}  // namespace

std::unique_ptr<CertManager> NewCertManager(std::shared_ptr<const TLSConfig> config,
                                            std::shared_ptr<const CertCompressionData> common) {
  return std::make_unique<CertManagerImpl>(std::move(config), std::move(common));
}

}  // namespace quic::crypto
