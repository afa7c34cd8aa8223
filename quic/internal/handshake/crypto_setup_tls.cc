/*
 * Runs a TLS 1.3 handshake over the crypto stream and moves packet protection from the null AEAD
 * to exporter-derived AES-GCM keys once it succeeds. NewCryptoSetupTLS builds an OpenSSL
 * connection over two memory buffers, which StreamTLSConn fills from the stream and drains back to
 * it. HandleCryptoStream drives that connection to its end, derives the keys, stores them under
 * mutex_ and then announces the new level. GetSealer and Open take the same mutex shared, so a
 * call sees either no keys or the finished AEAD.
 */
#include "quic/internal/handshake/crypto_setup_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/crypto_log.h"
#include "quic/internal/crypto/hkdf.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/crypto/x509_util.h"

namespace quic::handshake {

namespace {

// Both ends derive both secrets, so the labels must match the peer's byte for byte; otherwise the
// handshake succeeds and the packets after it do not open.
constexpr char kClientExporterLabel[] = "EXPORTER-QUIC client 1-RTT Secret";
constexpr char kServerExporterLabel[] = "EXPORTER-QUIC server 1-RTT Secret";
constexpr int kAlertInternalError = 80;
// A TLS 1.3 flight is a few kilobytes; more than this from the peer during the handshake is
// refused rather than buffered.
constexpr size_t kMaxHandshakeBytes = 256 * 1024;

// Takes the oldest entry of the thread's error queue and drops the rest, so that they cannot show
// up in a later error.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The TLS connection over the crypto stream: records go through a pair of memory buffers that
// this object fills from and drains to the stream (the engine itself never blocks).
class StreamTLSConn final : public TLSController {
 public:
  StreamTLSConn(std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
                std::shared_ptr<CryptoStream> stream)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), stream_(std::move(stream)) {
    // The callback is a plain function that finds its object through the app data, so this object
    // must stay at one address while ssl_ lives.
    SSL_set_info_callback(ssl_.get(), &StreamTLSConn::InfoCallback);
    SSL_set_app_data(ssl_.get(), this);
  }

  base::Result<base::Bytes> ComputeExporter(const std::string& label, base::ByteSpan context,
                                            size_t length) override {
    base::Bytes out(length);
    if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                   context.data(), context.size(), 1) != 1) {
      return base::Error::New("TLS exporter failed: " + OpenSSLErrorText());
    }
    return out;
  }

  uint16_t GetCipherSuite() override {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
    return c ? SSL_CIPHER_get_protocol_id(c) : 0;
  }

  base::Error Handshake() override {
    size_t received = 0;
    // Each round either finishes, fails, or reads at least one byte from the stream; the
    // stream's bytes are bounded above, so the loop is too.
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, where a stale entry would turn a
      // plain WANT_READ into a failure.
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_.get());
      // Flushed before the result is looked at: the step that returns 1 on the client has just
      // written its Finished, and a failing step may have left an alert for the peer.
      if (base::Error e = Flush()) return Fail(e.Text(), kAlertInternalError);
      if (rc == 1) return {};
      int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_READ) {
        std::string text = OpenSSLErrorText();
        return Fail(text, alert_ ? alert_ : kAlertInternalError);
      }
      uint8_t buf[4096];
      auto n = stream_->Read(buf, sizeof buf);
      if (!n.ok()) return Fail(n.error().Text(), kAlertInternalError);
      received += *n;
      // 64 full chunks of 4096 bytes make exactly 262144 and still pass; one byte more fails
      // before it reaches the engine.
      if (received > kMaxHandshakeBytes) return Fail("handshake too large", kAlertInternalError);
      if (BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
        return Fail("buffer write failed", kAlertInternalError);
      }
    }
  }

 private:
  // OpenSSL calls this for sent and received alerts alike. ret has the level in its high byte and
  // the description in its low one: 0x0230 is a fatal alert 48. The first nonzero description is
  // kept.
  static void InfoCallback(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT)) return;
    auto* self = static_cast<StreamTLSConn*>(SSL_get_app_data(ssl));
    if (self && self->alert_ == 0) self->alert_ = ret & 0xff;
  }

  // Alert 80 with "handshake too large" gives "TLS handshake error: internal error: handshake too
  // large (Alert 80)". The text is all it makes; nothing is sent to the peer.
  base::Error Fail(const std::string& what, int alert) {
    const char* name = SSL_alert_desc_string_long(alert);
    return base::Error::New(base::Sprintf("TLS handshake error: %s (Alert %d)",
                                          std::string(name) + ": " + what, alert));
  }

  // Sends what the engine has written so far.
  base::Error Flush() {
    BIO* w = SSL_get_wbio(ssl_.get());
    uint8_t buf[4096];
    for (size_t guard = 0; guard < 1024 && BIO_ctrl_pending(w) > 0; ++guard) {
      int n = BIO_read(w, buf, sizeof buf);
      if (n <= 0) break;
      BASE_RETURN_IF_ERROR(stream_->Write(base::ByteSpan(buf, static_cast<size_t>(n))));
    }
    return {};
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::shared_ptr<CryptoStream> stream_;
  int alert_ = 0;
};

// Configures the context before creating the connection, because SSL_new copies settings such as
// versions, certificates and verify mode. config is read only during this call, so a temporary
// will do.
base::Result<std::unique_ptr<TLSController>> NewStreamTLSConn(
    const std::string& hostname, protocol::Perspective perspective, const crypto::TLSConfig& config,
    std::shared_ptr<CryptoStream> stream) {
  bool server = perspective == protocol::PerspectiveServer;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(
      SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return base::Error::New("TLS: " + OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The two suites DeriveAESKeys has sizes for. One added here needs a case there, or the
  // handshake succeeds and the derivation then fails.
  if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return base::Error::New("TLS: " + OpenSSLErrorText());
  }
  // Nothing after the handshake is read from the stream, so no tickets are sent.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_clear_options(ctx.get(), SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  for (const auto& cert : config.Certificates) {
    if (cert.Chain.empty()) return base::Error::New("TLS: certificate without a chain");
    auto leaf = crypto::ParseCertificate(cert.Chain[0]);
    if (!leaf.ok()) return leaf.error();
    auto key = crypto::ParsePrivateKey(cert.PrivateKey);
    if (!key.ok()) return key.error();
    // The certificate goes in first so that the key is checked against it: a pair that does not
    // match fails here, not during the handshake.
    if (SSL_CTX_use_certificate(ctx.get(), leaf->get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) {
      return base::Error::New("TLS: " + OpenSSLErrorText());
    }
    // Element 0 was the leaf. Chain certificates attach to the certificate loaded last, so this
    // must follow the two calls above for each entry.
    for (size_t i = 1; i < cert.Chain.size(); ++i) {
      auto c = crypto::ParseCertificate(cert.Chain[i]);
      if (!c.ok()) return c.error();
      // add1 takes its own reference.
      if (SSL_CTX_add1_chain_cert(ctx.get(), c->get()) != 1) {
        return base::Error::New("TLS: " + OpenSSLErrorText());
      }
    }
  }
  if (server && config.Certificates.empty()) {
    return base::Error::New("TLS: a server needs a certificate");
  }
  if (!server) {
    if (config.InsecureSkipVerify) {
      crypto::LogWarning("TLS certificate verification is off: the server is not authenticated");
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      // Given roots replace the system's, which are loaded only when RootCAs is unset. A set but
      // empty list leaves the store empty, and no server chain verifies.
      if (config.RootCAs) {
        for (const auto& der : *config.RootCAs) {
          auto c = crypto::ParseCertificate(der);
          if (!c.ok()) return c.error();
          X509_STORE_add_cert(store, c->get());
        }
      } else {
        X509_STORE_set_default_paths(store);
      }
    }
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return base::Error::New("TLS: " + OpenSSLErrorText());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return base::Error::New("TLS: no memory buffers");
  }
  // ssl owns both buffers from here on; until now they had to be freed by hand.
  SSL_set_bio(ssl.get(), rbio, wbio);
  if (server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
    std::string name = config.ServerName.empty() ? hostname : config.ServerName;
    if (!name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (!config.InsecureSkipVerify) {
      X509_VERIFY_PARAM* vp = SSL_get0_param(ssl.get());
      // Only subject alternative names count, not the common name, and a wildcard must be a whole
      // label: "*.gw.test" matches a.gw.test, but "a*.gw.test" does not match ab.gw.test.
      X509_VERIFY_PARAM_set_hostflags(
          vp, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An IP literal is checked against the certificate's IP entries; for gw.test the parse fails
      // and it is set as a host name. An empty name is refused, since OpenSSL would then check the
      // chain but no name.
      bool ip = !name.empty() && X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str()) == 1;
      if (!ip &&
          (name.empty() || X509_VERIFY_PARAM_set1_host(vp, name.c_str(), name.size()) != 1)) {
        return base::Error::New("TLS: no server name to verify");
      }
      // The clock is read once, here, and not when the handshake runs.
      if (config.Time)
        X509_VERIFY_PARAM_set_time(vp, static_cast<time_t>(config.Time().UnixSeconds()));
    }
  }
  return std::unique_ptr<TLSController>(
      std::make_unique<StreamTLSConn>(std::move(ctx), std::move(ssl), std::move(stream)));
}

}  // namespace

// Needs a chosen suite: before that GetCipherSuite gives 0, which ends in the default case. For
// 0x1301 each 32-byte secret gives a 16-byte key and a 12-byte IV; for 0x1302 each 48-byte secret
// gives a 32-byte key and a 12-byte IV.
base::Result<std::shared_ptr<const crypto::AEAD>> DeriveAESKeys(TLSController& conn,
                                                                protocol::Perspective perspective) {
  size_t key_len = 0, hash_len = 0;
  switch (conn.GetCipherSuite()) {
    case kTLSAES128GCMSHA256:
      key_len = 16;
      hash_len = 32;
      break;
    case kTLSAES256GCMSHA384:
      key_len = 32;
      hash_len = 48;
      break;
    default:
      return base::Error::New(
          base::Sprintf("unsupported cipher suite %#04x", conn.GetCipherSuite()));
  }
  auto client = conn.ComputeExporter(kClientExporterLabel, {}, hash_len);
  if (!client.ok()) return client.error();
  auto server = conn.ComputeExporter(kServerExporterLabel, {}, hash_len);
  if (!server.ok()) return server.error();
  auto ck = crypto::HkdfExpandLabel(*client, "key", key_len, hash_len);
  auto civ = crypto::HkdfExpandLabel(*client, "iv", 12, hash_len);
  auto sk = crypto::HkdfExpandLabel(*server, "key", key_len, hash_len);
  auto siv = crypto::HkdfExpandLabel(*server, "iv", 12, hash_len);
  for (auto* r : {&ck, &civ, &sk, &siv}) {
    if (!r->ok()) return r->error();
  }
  // The arguments are opening key, sealing key, then the IVs in the same order: a client opens
  // with the server's pair and seals with its own.
  if (perspective == protocol::PerspectiveClient)
    return crypto::NewAEADAESGCM(*sk, *ck, *siv, *civ);
  return crypto::NewAEADAESGCM(*ck, *sk, *civ, *siv);
}

base::Result<std::unique_ptr<CryptoSetupTLS>> NewCryptoSetupTLS(
    const std::string& hostname, protocol::Perspective perspective, protocol::VersionNumber version,
    std::shared_ptr<const crypto::TLSConfig> config, std::shared_ptr<CryptoStream> cryptoStream,
    std::shared_ptr<base::Chan<protocol::EncryptionLevel>> aeadChanged) {
  if (!cryptoStream || !aeadChanged)
    return base::Error::New("CryptoSetupTLS: missing stream or level queue");
  crypto::TLSConfig empty;
  auto conn = NewStreamTLSConn(hostname, perspective, config ? *config : empty, cryptoStream);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<CryptoSetupTLS> s(new CryptoSetupTLS());
  s->perspective_ = perspective;
  s->conn_ = std::move(*conn);
  s->nullAEAD_ = crypto::NewNullAEAD(perspective, version);
  s->aeadChanged_ = std::move(aeadChanged);
  return s;
}

CryptoSetupTLS::~CryptoSetupTLS() = default;

// The handshake runs without the lock, so GetSealer and Open go on with the null AEAD meanwhile.
// On failure the queue gets nothing and stays open, so the returned error is the only signal.
base::Error CryptoSetupTLS::HandleCryptoStream() {
  BASE_RETURN_IF_ERROR(conn_->Handshake());
  auto aead = keyDerivation(*conn_, perspective_);
  if (!aead.ok()) return aead.error();
  {
    std::unique_lock<std::shared_mutex> l(mutex_);
    aead_ = *aead;
  }
  // Sent after aead_ is stored, so whoever receives the level already gets the new keys from
  // GetSealer.
  aeadChanged_->TrySend(protocol::EncryptionForwardSecure);
  aeadChanged_->Close();
  return {};
}

void CryptoSetupTLS::DisableCrypto() { LOG_ERROR("disable crypto is not supported for TLS"); }

base::Bytes CryptoSetupTLS::DiversificationNonce() {
  LOG_ERROR("diversification nonce not needed for TLS");
  return {};
}

void CryptoSetupTLS::SetDiversificationNonce(base::Bytes) {
  LOG_ERROR("diversification nonce not needed for TLS");
}

SealerAtLevel CryptoSetupTLS::GetSealer() {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (aead_) return {protocol::EncryptionForwardSecure, aead_};
  return {protocol::EncryptionUnencrypted, nullAEAD_};
}

// Stays on the null AEAD even once keys exist. It takes no lock because nullAEAD_ is set before
// the object is handed out and not changed later.
SealerAtLevel CryptoSetupTLS::GetSealerForCryptoStream() {
  return {protocol::EncryptionUnencrypted, nullAEAD_};
}

base::Result<std::shared_ptr<const crypto::Sealer>> CryptoSetupTLS::GetSealerWithEncryptionLevel(
    protocol::EncryptionLevel level) {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (level == protocol::EncryptionUnencrypted)
    return std::shared_ptr<const crypto::Sealer>(nullAEAD_);
  if (level == protocol::EncryptionForwardSecure && aead_) {
    return std::shared_ptr<const crypto::Sealer>(aead_);
  }
  return base::Error::New(base::Sprintf("CryptoSetup: no sealer with encryption level %s",
                                        protocol::EncryptionLevelString(level)));
}

// The presence of keys alone picks the AEAD, with no fallback: after the switch, packets sealed
// with the null AEAD fail to open.
OpenResult CryptoSetupTLS::Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                                protocol::PacketNumber pn, base::ByteSpan ad) {
  std::shared_lock<std::shared_mutex> l(mutex_);
  OpenResult out;
  // Refers to the member itself, which HandleCryptoStream cannot replace while the shared lock is
  // held; the level below therefore matches the AEAD used.
  const auto& aead = aead_ ? aead_ : nullAEAD_;
  auto r = aead->Open(dst, ciphertext, pn, ad);
  if (!r.ok()) {
    out.error = r.error();
    return out;
  }
  out.plaintext = *r;
  out.level = aead_ ? protocol::EncryptionForwardSecure : protocol::EncryptionUnencrypted;
  return out;
}

}  // namespace quic::handshake
