// The client handshake loop. A reader task turns the crypto stream into messages; the loop
// sends a hello whenever it has no initial keys yet and then waits for a message or a read
// error. A rejection brings the token, server nonce, configuration, proof and chain; once the
// chain and the proof over the hello it answered check out, the server counts as verified.
// The initial ("secure") keys also need the server's diversification nonce, which travels in
// clear text in packet headers, so anyone who knows the connection ID can send a wrong one.
// The packet path therefore makes keys from the nonce of each packet it opens and keeps them
// only when that packet opens with them. The server hello is accepted only after a packet
// opened at that level, its version list must match what was negotiated (else a downgrade),
// and its "PUBS" gives the forward-secure keys; the level queue is then closed. Keys sit
// behind mutex_ because the packet path seals and opens on other tasks.
#include "quic/internal/handshake/crypto_setup_client.h"

#include <openssl/rand.h>

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/task.h"
#include "quic/internal/crypto/crypto_log.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/handshake/client_hello.h"
#include "quic/internal/handshake/handshake_cache.h"
#include "quic/internal/wire/handshake_message.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

// Upper bound for a stored expiry, 2^62 - 1 seconds. A clock counted in signed 64-bit nanoseconds
// ends near 9.2 billion seconds, so a clamped expiry still lies beyond every time ExpiredAt can be
// given.
constexpr uint64_t kMaxExpiry = 0x3FFFFFFFFFFFFFFFULL;

// Little-endian, so the bytes 2C 01 00 give 300. At most eight bytes may be passed, since a ninth
// would shift by 64; callers here pass 3, 4 or 8.
uint64_t ReadLE(base::ByteSpan b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Null means the tag is absent, which differs from a tag with an empty value. The pointer refers
// into m and must not be used after m is gone.
const base::Bytes* Find(const HandshakeMessage& m, Tag t) {
  auto it = m.Data.find(t);
  return it == m.Data.end() ? nullptr : &it->second;
}

// The position of the first 4-byte entry equal to `want`, or none.
std::optional<size_t> FindTag(const base::Bytes& list, Tag want) {
  // The result counts entries and not bytes: a match at byte 4 returns 1. An incomplete last entry
  // is skipped, so callers that care check that the size divides by 4 first.
  for (size_t i = 0; i + 4 <= list.size(); i += 4) {
    if (ReadLE(base::ByteSpan(list).subspan(i, 4)) == want) return i / 4;
  }
  return std::nullopt;
}

base::Error NotFound(const char* what) {
  return qerr::Error(qerr::CryptoMessageParameterNotFound, what);
}
base::Error BadLength(const char* what) {
  return qerr::Error(qerr::CryptoInvalidValueLength, what);
}

// Still the bare code for the session and the peer; the reason rides along as the cause, so a
// caller can say why without the info-level log line.
base::Error ProofInvalidBecause(base::Error why) {
  const base::Error bare = qerr::CodeError(qerr::ProofInvalid);
  return base::Error::Make(base::ErrorKind::kCode, bare.Text(), bare.Code(), {}, std::move(why));
}

}  // namespace

// The expiry has whole seconds but the clock has nanoseconds, so the fraction decides a tie. With
// expiry 100, a time of exactly 100 s is still valid and 100.5 s is expired.
bool ServerConfigClient::ExpiredAt(base::WallTime now) const {
  int64_t ns = now.UnixNanos();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need correcting to a floor: -0.5 s first
  // gives 0 and -500000000, then becomes -1 and 500000000. Without this the check below would take
  // it for second 0.
  if (rem < 0) {
    secs -= 1;
    rem += 1000000000;
  }
  // Must come before the cast, which would turn a negative second into a huge unsigned one and
  // make each configuration look expired.
  if (secs < 0) return false;
  uint64_t s = static_cast<uint64_t>(secs);
  return expiry < s || (expiry == s && rem > 0);
}

// Besides decoding the configuration, this creates our side of the key exchange and computes the
// shared secret for the initial keys. The first missing or malformed field ends it with an error,
// so a returned object has all its fields filled in.
base::Result<std::shared_ptr<ServerConfigClient>> parseServerConfig(base::ByteSpan data) {
  base::ByteReader r(data);
  base::Result<HandshakeMessage> m = ParseHandshakeMessage(r);
  if (!m.ok()) return m.error();
  if (m->Tag != TagSCFG) return base::Error::New("ServerConfig must have TagSCFG");
  auto sc = std::make_shared<ServerConfigClient>();
  // The received bytes are kept as they came, because the server's proof and both key derivations
  // take the configuration in exactly this form.
  sc->raw.assign(data.begin(), data.end());

  const base::Bytes* scid = Find(*m, TagSCID);
  if (!scid) return NotFound("SCID");
  if (scid->size() != 16) return BadLength("SCID");
  sc->ID = *scid;

  const base::Bytes* kexs = Find(*m, TagKEXS);
  if (!kexs) return NotFound("KEXS");
  if (kexs->size() % 4 != 0) return BadLength("KEXS");
  // The position is needed later, not just the presence: the public value for C255 sits at the
  // same index in PUBS as C255 has in KEXS.
  std::optional<size_t> c255 = FindTag(*kexs, MakeTag("C255"));
  if (!c255) {
    return qerr::Error(qerr::CryptoNoSupport,
                       "KEXS: Could not find C255, other key exchanges are not supported");
  }

  const base::Bytes* aead = Find(*m, TagAEAD);
  if (!aead) return NotFound("AEAD");
  if (aead->size() % 4 != 0) return BadLength("AEAD");
  if (!FindTag(*aead, MakeTag("AESG"))) return qerr::Error(qerr::CryptoNoSupport, "AEAD");

  const base::Bytes* pubs = Find(*m, TagPUBS);
  if (!pubs) return NotFound("PUBS");
  std::vector<base::ByteSpan> values;
  base::ByteSpan rest(*pubs);
  // PUBS is a run of values, each behind a three-byte little-endian length. For example, 20 00 00
  // followed by 32 bytes is one value, and 35 bytes are consumed. A length of zero or one beyond
  // the remaining bytes is refused before first() and subspan() could run past the end. Up to
  // three leftover bytes end the loop unread.
  while (rest.size() > 3) {
    size_t len = static_cast<size_t>(ReadLE(rest.first(3)));
    rest = rest.subspan(3);
    if (len == 0 || len > rest.size()) return BadLength("PUBS");
    values.push_back(rest.first(len));
    rest = rest.subspan(len);
  }
  // KEXS may list more entries than PUBS has values, so the index is checked before use. With C255
  // as the second entry, PUBS needs at least two values.
  if (*c255 >= values.size()) return NotFound("KEXS not in PUBS");
  if (values[*c255].size() != 32) return BadLength("PUBS");

  base::Result<std::shared_ptr<const crypto::KeyExchange>> kex = crypto::NewCurve25519KEX();
  if (!kex.ok()) return kex.error();
  // This object has to live as long as the configuration: sendCHLO puts its public key in the
  // hello, and handleSHLOMessage uses it again for the forward-secure secret.
  sc->kex = *kex;
  base::Result<base::Bytes> shared = sc->kex->CalculateSharedKey(values[*c255]);
  if (!shared.ok()) return shared.error();
  sc->sharedSecret = std::move(shared).value();

  const base::Bytes* obit = Find(*m, TagOBIT);
  if (!obit) return NotFound("OBIT");
  if (obit->size() != 8) return BadLength("OBIT");
  sc->obit = *obit;

  const base::Bytes* expy = Find(*m, TagEXPY);
  if (!expy) return NotFound("EXPY");
  if (expy->size() != 8) return BadLength("EXPY");
  sc->expiry = std::min(ReadLE(*expy), kMaxExpiry);
  return sc;
}

// The lists must agree in length and order. Two negotiated versions need exactly eight bytes, and
// the same versions in another order do not match. An empty negotiated list leaves nothing to
// compare and passes.
bool validateVersionList(base::ByteSpan verTags,
                         const std::vector<protocol::VersionNumber>& negotiatedVersions) {
  if (negotiatedVersions.empty()) return true;
  if (verTags.size() % 4 != 0 || verTags.size() / 4 != negotiatedVersions.size()) return false;
  // Both lists are compared as the numbers their tags spell, whether or not we support them.
  for (size_t i = 0; i < negotiatedVersions.size(); ++i) {
    auto tag = static_cast<uint32_t>(ReadLE(verTags.subspan(4 * i, 4)));
    if (protocol::VersionTagToNumber(tag) != negotiatedVersions[i]) return false;
  }
  return true;
}

namespace {

// Two kinds of task meet here: the handshake task runs the message loop, while the packet path
// calls Open, the sealer getters and SetDiversificationNonce. Where both locks are needed, mutex_
// is taken first and nonceMu_ second, as Open does through trialSecureAEAD; the reverse order
// could deadlock.
class CryptoSetupClient final : public CryptoSetup {
 public:
  // A clock or key derivation missing from the options falls back to the system clock and the AES
  // derivation. The clock is held as a plain pointer, so a supplied one must outlive this object.
  CryptoSetupClient(const std::string& hostname, protocol::ConnectionID connID,
                    protocol::VersionNumber version, std::shared_ptr<CryptoStream> cryptoStream,
                    std::shared_ptr<const crypto::TLSConfig> tlsConfig,
                    std::shared_ptr<ConnectionParametersManager> connectionParameters,
                    std::shared_ptr<AEADChangedChan> aeadChanged, const TransportParameters& params,
                    std::vector<protocol::VersionNumber> negotiatedVersions,
                    CryptoSetupClientOptions options)
      : hostname_(hostname),
        connID_(connID),
        version_(version),
        negotiatedVersions_(std::move(negotiatedVersions)),
        cryptoStream_(std::move(cryptoStream)),
        certManager_(crypto::NewCertManager(std::move(tlsConfig))),
        nullAEAD_(crypto::NewNullAEAD(protocol::PerspectiveClient, version)),
        aeadChanged_(std::move(aeadChanged)),
        params_(params),
        connectionParameters_(std::move(connectionParameters)),
        clock_(options.clock ? options.clock : &base::SystemClock()),
        cacheDir_(std::move(options.cacheDir)),
        keyDerivation_(options.keyDerivation ? std::move(options.keyDerivation)
                                             : crypto::DeriveQuicCryptoAESKeys),
        beforeServerHello_(std::move(options.beforeServerHello)) {}

  // The flag is read for each hello and again when the server hello is handled. Setting it between
  // the two would let the hello and the final choice of keys disagree.
  void DisableCrypto() override {
    crypto::LogWarning(
        "crypto handshake: encryption will be disabled once the handshake completes, as "
        "configured");
    disableEncryption_.store(true, std::memory_order_relaxed);
  }

  base::Bytes DiversificationNonce() override { LOG_PANIC("not needed for CryptoSetupClient"); }

  // Checked from the final state downwards. The secure keys are not cleared once later ones exist,
  // so asking for them first would hold the connection at the lower level.
  SealerAtLevel GetSealer() override {
    std::shared_lock l(mutex_);
    if (disableAEAD_) return {protocol::EncryptionDisabled, disableAEAD_};
    if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, forwardSecureAEAD_};
    if (secureAEAD_) return {protocol::EncryptionSecure, secureAEAD_};
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  // Handshake messages are sealed at the unencrypted level even after stronger keys exist.
  // nullAEAD_ is set once in the constructor, so no lock is needed.
  SealerAtLevel GetSealerForCryptoStream() override {
    return {protocol::EncryptionUnencrypted, nullAEAD_};
  }

  // A level without keys gives an error and never another level's sealer, since a resent packet
  // must keep its original level. Secure keys remain available here after the handshake completes.
  base::Result<std::shared_ptr<const crypto::Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel level) override {
    std::shared_lock l(mutex_);
    switch (level) {
      case protocol::EncryptionUnencrypted:
        return std::shared_ptr<const crypto::Sealer>(nullAEAD_);
      case protocol::EncryptionSecure:
        if (!secureAEAD_) return base::Error::New("CryptoSetupClient: no secureAEAD");
        return std::shared_ptr<const crypto::Sealer>(secureAEAD_);
      case protocol::EncryptionForwardSecure:
        if (!forwardSecureAEAD_) return base::Error::New("CryptoSetupClient: no forwardSecureAEAD");
        return std::shared_ptr<const crypto::Sealer>(forwardSecureAEAD_);
      case protocol::EncryptionDisabled:
        // Only packets first sent at this level ask for it, and those need the disabled form.
        if (!disableAEAD_) return base::Error::New("CryptoSetupClient: no disableAEAD");
        return std::shared_ptr<const crypto::Sealer>(disableAEAD_);
      default:
        return base::Error::New("CryptoSetupClient: no encryption level specified");
    }
  }

  // After completion only the final keys are tried. Before that, committed secure keys come first,
  // or else trial keys from the candidate nonce. The unencrypted form is a fallback only until a
  // packet has opened at the secure level; after that, a failure there is returned as it is.
  OpenResult Open(std::span<uint8_t> dst, base::ByteSpan ciphertext, protocol::PacketNumber pn,
                  base::ByteSpan ad) override {
    std::shared_lock l(mutex_);
    auto attempt = [&](const crypto::AEAD& a, protocol::EncryptionLevel level) {
      base::Result<base::ByteSpan> r = a.Open(dst, ciphertext, pn, ad);
      if (!r.ok()) return OpenResult{{}, protocol::EncryptionUnspecified, r.error()};
      return OpenResult{*r, level, {}};
    };
    if (disableAEAD_) return attempt(*disableAEAD_, protocol::EncryptionDisabled);
    if (forwardSecureAEAD_) return attempt(*forwardSecureAEAD_, protocol::EncryptionForwardSecure);
    if (secureAEAD_) {
      OpenResult r = attempt(*secureAEAD_, protocol::EncryptionSecure);
      if (r.error.ok()) {
        receivedSecurePacket_.store(true, std::memory_order_release);
        return r;
      }
      if (receivedSecurePacket_.load(std::memory_order_acquire)) return r;
    } else if (std::shared_ptr<const crypto::AEAD> trial = trialSecureAEAD()) {
      OpenResult r = attempt(*trial, protocol::EncryptionSecure);
      if (r.error.ok()) {
        // commitSecureAEAD takes mutex_ exclusively, so holding the shared lock across the call
        // would deadlock. The state may change in the gap, which is why the commit checks it
        // again.
        l.unlock();
        commitSecureAEAD(trial);
        return r;
      }
    }
    return attempt(*nullAEAD_, protocol::EncryptionUnencrypted);
  }

  // Never waits. The nonce is only a candidate until a packet opens with keys made from it;
  // once one has, later nonces change nothing.
  void SetDiversificationNonce(base::Bytes nonce) override {
    std::lock_guard<std::mutex> l(nonceMu_);
    // A repeated nonce keeps the keys already made, so a run of packets with the same nonce costs
    // one derivation. A different one drops them, and trialSecureAEAD makes new ones on demand.
    if (trialNonce_ != nonce) {
      trialNonce_ = std::move(nonce);
      trialAEAD_.reset();
    }
  }

  base::Error HandleCryptoStream() override;

 private:
  base::Error runHandshake(base::Chan<HandshakeMessage>& msgs, base::Chan<base::Error>& errs);
  // The keys made from the last candidate nonce, made on first use; none before the complete
  // hello went out. Caller holds mutex_ (shared).
  std::shared_ptr<const crypto::AEAD> trialSecureAEAD();
  void commitSecureAEAD(std::shared_ptr<const crypto::AEAD> a);
  // What the initial keys are made from, bar the nonce; set just before the hello that they
  // answer is written, so that the answer cannot arrive first.
  void publishKeyInputs(const base::Bytes& chlo);
  base::Error handleREJMessage(const HandshakeMessage& m);
  base::Error handleSHLOMessage(const HandshakeMessage& m);
  base::Error generateClientNonce();
  base::Error sendCHLO();
  void loadHandshakeCache();
  void storeHandshakeCache();
  // Reads fields guarded by mutex_, so the caller must hold it, shared or exclusive.
  bool complete() const { return forwardSecureAEAD_ || disableAEAD_; }

  const std::string hostname_;
  const protocol::ConnectionID connID_;
  const protocol::VersionNumber version_;
  const std::vector<protocol::VersionNumber> negotiatedVersions_;
  const std::shared_ptr<CryptoStream> cryptoStream_;

  // Used by the handshake task only.
  std::shared_ptr<ServerConfigClient> serverConfig_;
  // chloForSignature_ is the hello that was outstanding when the latest proof arrived. It is kept
  // apart from lastSentCHLO_, which moves on with the next hello while the proof still refers to
  // the earlier one.
  base::Bytes stk_, sno_, nonc_, proof_, chloForSignature_, lastSentCHLO_;
  std::unique_ptr<crypto::CertManager> certManager_;
  // The chain and configuration as received, kept only so that storeHandshakeCache can write them
  // out.
  base::Bytes certData_, scfgData_;
  int clientHelloCounter_ = 0;
  // publishKeyInputs does nothing while this is false, so no initial keys can be made before the
  // server has been accepted.
  bool serverVerified_ = false;

  // A snapshot that is replaced whole and not edited after publication. That lets trialSecureAEAD
  // detect new inputs by comparing pointers.
  struct SecureKeyInputs {
    base::Bytes sharedSecret, nonces, chlo, scfg, leaf;
  };
  // Guarded by mutex_.
  std::shared_ptr<const SecureKeyInputs> keyInputs_;

  // The candidate nonce of the packet path and the keys made from it.
  std::mutex nonceMu_;
  base::Bytes trialNonce_;
  // The snapshot trialAEAD_ was made from. The cached keys count only while this is still the
  // current keyInputs_. Like the nonce and the keys, it is guarded by nonceMu_.
  std::shared_ptr<const SecureKeyInputs> trialInputs_;
  std::shared_ptr<const crypto::AEAD> trialAEAD_;

  // Key state.
  mutable std::shared_mutex mutex_;
  const std::shared_ptr<const crypto::AEAD> nullAEAD_;
  std::shared_ptr<const crypto::AEAD> secureAEAD_, forwardSecureAEAD_, disableAEAD_;
  // Set together with secureAEAD_ when trial keys are committed, and required by handleSHLOMessage
  // before it accepts a server hello.
  std::atomic<bool> receivedSecurePacket_{false};
  std::atomic<bool> disableEncryption_{false};

  const std::shared_ptr<AEADChangedChan> aeadChanged_;
  const TransportParameters params_;
  const std::shared_ptr<ConnectionParametersManager> connectionParameters_;
  base::Clock* const clock_;
  const std::string cacheDir_;
  const crypto::QuicCryptoKeyDerivationFunction keyDerivation_;
  const std::function<void()> beforeServerHello_;
};

base::Error CryptoSetupClient::HandleCryptoStream() {
  base::Chan<HandshakeMessage> msgs(0);
  base::Chan<base::Error> errs(0);
  // Has to come before the loop, whose first step sends a hello: a cached token and configuration
  // can then already go into that one.
  if (params_.CacheHandshake) loadHandshakeCache();
  base::Task reader("crypto-reader", [this, &msgs, &errs] {
    for (;;) {
      base::Result<HandshakeMessage> m = ParseHandshakeMessage(*cryptoStream_);
      if (!m.ok()) {
        // Whatever stops the parser, a broken message or a failed read, reaches the caller as
        // HandshakeFailed with the original text. The reader ends after this one report.
        errs.Send(qerr::Error(qerr::HandshakeFailed, m.error().Text()));
        return;
      }
      if (!msgs.Send(std::move(m).value())) return;
    }
  });
  base::Error err = runHandshake(msgs, errs);
  // The reader must not outlive this call: closing the queues fails its next hand-over, and
  // cancelling the read wakes it if it is blocked in the stream.
  msgs.Close();
  errs.Close();
  cryptoStream_->CancelRead(err);
  reader.Join();
  return err;
}

// Returns only with an error. Every handled message leads back to the top, where another hello
// goes out unless the secure keys exist by then; a rejection is thus answered with a fuller hello,
// and a server hello with none.
base::Error CryptoSetupClient::runHandshake(base::Chan<HandshakeMessage>& msgs,
                                            base::Chan<base::Error>& errs) {
  base::Select sel(*clock_);
  const int kErr = sel.Add(errs);
  const int kMsg = sel.Add(msgs);
  for (;;) {
    // Read under the lock because the packet path commits these keys on another task, possibly
    // while this loop was waiting.
    bool haveSecure;
    {
      std::shared_lock l(mutex_);
      haveSecure = secureAEAD_ != nullptr;
    }
    if (!haveSecure) BASE_RETURN_IF_ERROR(sendCHLO());

    // Spurious wake-ups (a value taken by someone else) do not count as events.
    for (;;) {
      int i = sel.Wait();
      if (i == kErr) {
        if (std::optional<base::Error> e = errs.TryRecv()) return *e;
        if (errs.IsClosed()) return base::Error::New("crypto stream reader ended");
        continue;
      }
      if (i == kMsg) {
        std::optional<HandshakeMessage> m = msgs.TryRecv();
        if (!m) continue;
        LOG_DEBUG("Got %s", m->String());
        if (m->Tag == TagREJ) {
          BASE_RETURN_IF_ERROR(handleREJMessage(*m));
        } else if (m->Tag == TagSHLO) {
          // Noted before the message is handled, since handling changes it. It limits the hook and
          // the cache write to the first server hello; repeats are accepted but trigger neither.
          bool wasComplete;
          {
            std::shared_lock l(mutex_);
            wasComplete = complete();
          }
          // Runs with mutex_ released, so the hook may call back into methods that lock it.
          if (!wasComplete && beforeServerHello_) beforeServerHello_();
          BASE_RETURN_IF_ERROR(handleSHLOMessage(*m));
          // Reached only if the server hello was accepted, so a failed handshake leaves the cache
          // as it was.
          if (!wasComplete && params_.CacheHandshake) storeHandshakeCache();
        } else {
          return qerr::CodeError(qerr::InvalidCryptoMessageType);
        }
        // Leaves only the inner wait loop; the outer one then decides whether another hello is
        // due.
        break;
      }
    }
  }
}

std::shared_ptr<const crypto::AEAD> CryptoSetupClient::trialSecureAEAD() {
  if (!keyInputs_) return nullptr;
  std::lock_guard<std::mutex> l(nonceMu_);
  if (trialNonce_.empty()) return nullptr;
  // Two things can outdate the cached keys: a new nonce, which has already cleared trialAEAD_, and
  // a new hello, which has replaced keyInputs_. The pointer comparison catches the second.
  if (trialAEAD_ && trialInputs_ == keyInputs_) return trialAEAD_;
  const SecureKeyInputs& in = *keyInputs_;
  base::Result<std::shared_ptr<const crypto::AEAD>> a =
      keyDerivation_(false, in.sharedSecret, in.nonces, connID_, in.chlo, in.scfg, in.leaf,
                     trialNonce_, protocol::PerspectiveClient);
  // A failed derivation counts as having no keys yet, so Open goes on to the unencrypted form
  // instead of failing the packet.
  if (!a.ok()) return nullptr;
  trialInputs_ = keyInputs_;
  trialAEAD_ = *a;
  return trialAEAD_;
}

void CryptoSetupClient::commitSecureAEAD(std::shared_ptr<const crypto::AEAD> a) {
  std::unique_lock l(mutex_);
  // Two packets can open with trial keys at the same time, or the handshake can finish in between.
  // Only the first commit takes effect. The check also prevents sending on aeadChanged_ after it
  // was closed, as the close happens under the same lock once the state is complete.
  if (secureAEAD_ || complete()) return;
  secureAEAD_ = std::move(a);
  receivedSecurePacket_.store(true, std::memory_order_release);
  aeadChanged_->TrySend(protocol::EncryptionSecure);
}

void CryptoSetupClient::publishKeyInputs(const base::Bytes& chlo) {
  if (!serverVerified_) return;
  base::Bytes leaf = certManager_->GetLeafCert();
  // Early hellos lack some of these parts. That is expected, so nothing is published and no error
  // is raised.
  if (!serverConfig_ || serverConfig_->sharedSecret.empty() || nonc_.empty() || leaf.empty()) {
    return;
  }
  auto in = std::make_shared<SecureKeyInputs>();
  in->sharedSecret = serverConfig_->sharedSecret;
  in->nonces = nonc_;
  // The client nonce comes first, then the server's. With no server nonce the result is just the
  // 32 client bytes. handleSHLOMessage joins them in the same order.
  in->nonces.insert(in->nonces.end(), sno_.begin(), sno_.end());
  in->chlo = chlo;
  in->scfg = serverConfig_->raw;
  in->leaf = std::move(leaf);
  // Taken only now, with the copies done, so the packet path waits for no more than a pointer
  // swap.
  std::unique_lock l(mutex_);
  keyInputs_ = std::move(in);
}

// Fields add up over several rejections: a tag missing from this one leaves the earlier value in
// place, so configuration, proof and chain need not arrive together.
base::Error CryptoSetupClient::handleREJMessage(const HandshakeMessage& m) {
  if (const base::Bytes* v = Find(m, TagSTK)) stk_ = *v;
  if (const base::Bytes* v = Find(m, TagSNO)) sno_ = *v;
  if (const base::Bytes* v = Find(m, TagSCFG)) {
    base::Result<std::shared_ptr<ServerConfigClient>> sc = parseServerConfig(*v);
    if (!sc.ok()) {
      serverConfig_.reset();
      return sc.error();
    }
    serverConfig_ = *sc;
    if (serverConfig_->ExpiredAt(clock_->WallNow())) {
      return qerr::CodeError(qerr::CryptoServerConfigExpired);
    }
    scfgData_ = *v;
    // Comes after the configuration is stored because the nonce contains its OBIT. A later
    // configuration does not replace an existing nonce, which generateClientNonce would refuse.
    if (nonc_.empty()) BASE_RETURN_IF_ERROR(generateClientNonce());
  }
  if (const base::Bytes* v = Find(m, TagPROF)) {
    proof_ = *v;
    // The proof covers the hello this rejection answers. The next sendCHLO changes lastSentCHLO_,
    // so the signed one is copied now.
    chloForSignature_ = lastSentCHLO_;
  }
  if (const base::Bytes* v = Find(m, TagCertificateChain)) {
    if (certManager_->SetData(*v)) {
      return qerr::Error(qerr::InvalidCryptoMessageParameter, "Certificate data invalid");
    }
    certData_ = *v;
    if (base::Error e = certManager_->Verify(hostname_)) {
      LOG_INFO("Certificate validation failed: %s", e);
      return ProofInvalidBecause(e);
    }
  }
  // The signature can be checked only with all three parts present. Until then the rejection is
  // accepted without marking the server verified, and the next hello goes out.
  if (serverConfig_ && !proof_.empty() && !certManager_->GetLeafCert().empty()) {
    if (!certManager_->VerifyServerProof(proof_, chloForSignature_, serverConfig_->raw)) {
      LOG_INFO("Server proof verification failed");
      return ProofInvalidBecause(base::Error::New("Server proof verification failed"));
    }
    // Takes effect with the next hello, when publishKeyInputs first passes its check.
    serverVerified_ = true;
  }
  return {};
}

// Holds mutex_ exclusively to the end, so the packet path sees the state before or after the
// server hello and never a half-made switch.
base::Error CryptoSetupClient::handleSHLOMessage(const HandshakeMessage& m) {
  std::unique_lock l(mutex_);
  // The level queue is closed by now: a repeated hello changes nothing.
  if (complete()) {
    LOG_DEBUG("Ignoring a server hello after the handshake completed");
    return {};
  }
  if (!receivedSecurePacket_.load(std::memory_order_acquire)) {
    return qerr::Error(qerr::CryptoEncryptionLevelIncorrect, "unencrypted SHLO message");
  }
  // A new server nonce feeds only the forward-secure keys below; the initial keys were made with
  // the earlier one.
  if (const base::Bytes* v = Find(m, TagSNO)) sno_ = *v;
  const base::Bytes* pubs = Find(m, TagPUBS);
  if (!pubs) return NotFound("PUBS");
  const base::Bytes* ver = Find(m, TagVER);
  if (!ver) {
    return qerr::Error(qerr::InvalidCryptoMessageParameter, "server hello missing version list");
  }
  if (!validateVersionList(*ver, negotiatedVersions_)) {
    return qerr::Error(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
  }
  if (!serverConfig_) return base::Error::New("CryptoSetup BUG: no server config");
  base::Bytes nonces = nonc_;
  nonces.insert(nonces.end(), sno_.begin(), sno_.end());
  // Combines the key pair made with the configuration with the public value from this message.
  // Here PUBS is used whole, without the length prefixes it has inside a configuration.
  base::Result<base::Bytes> shared = serverConfig_->kex->CalculateSharedKey(*pubs);
  if (!shared.ok()) return shared.error();
  // Differs from the initial derivation in the leading true, the new shared secret and the empty
  // diversification nonce. lastSentCHLO_ still fits because no further hello is sent once secure
  // keys exist.
  base::Result<std::shared_ptr<const crypto::AEAD>> fs =
      keyDerivation_(true, *shared, nonces, connID_, lastSentCHLO_, serverConfig_->raw,
                     certManager_->GetLeafCert(), {}, protocol::PerspectiveClient);
  if (!fs.ok()) return fs.error();
  forwardSecureAEAD_ = *fs;
  // The peer's parameters are adopted only after the level and version checks above. Any refusal
  // becomes the bare code, without the manager's own text.
  if (connectionParameters_ && connectionParameters_->SetFromMap(m.Data)) {
    return qerr::CodeError(qerr::InvalidCryptoMessageParameter);
  }
  LOG_INFO("handleSHLOMessage done");
  if (disableEncryption_.load(std::memory_order_relaxed)) {
    // Dropping these leaves disableAEAD_ as the only final form. complete() holds either way, so
    // repeated hellos are ignored in this mode too.
    forwardSecureAEAD_.reset();
    disableAEAD_ = crypto::NewDisableAEAD(protocol::PerspectiveClient);
    aeadChanged_->TrySend(protocol::EncryptionDisabled);
  } else {
    aeadChanged_->TrySend(protocol::EncryptionForwardSecure);
  }
  // No level follows the final one. Closing under the lock, after the final keys are set, is what
  // commitSecureAEAD relies on before it sends.
  aeadChanged_->Close();
  return {};
}

base::Error CryptoSetupClient::generateClientNonce() {
  if (!nonc_.empty())
    return base::Error::New("CryptoSetup BUG: A client nonce was already generated");
  if (!serverConfig_ || serverConfig_->obit.size() != 8) {
    return base::Error::New("CryptoSetup BUG: No OBIT for client nonce available");
  }
  // The layout is 4 bytes of time, 8 bytes of OBIT and 20 random bytes, 32 in all. The time is
  // big-endian, unlike the integers read by ReadLE: second 0x01020304 is stored as 01 02 03 04.
  base::Bytes n(32);
  auto t = static_cast<uint32_t>(clock_->WallNow().UnixSeconds());
  n[0] = static_cast<uint8_t>(t >> 24);
  n[1] = static_cast<uint8_t>(t >> 16);
  n[2] = static_cast<uint8_t>(t >> 8);
  n[3] = static_cast<uint8_t>(t);
  std::copy(serverConfig_->obit.begin(), serverConfig_->obit.end(), n.begin() + 4);
  if (RAND_bytes(n.data() + 12, 20) != 1) {
    return base::Error::New("crypto/rand: the secure random source failed");
  }
  // Stored only once complete, so a failed random source leaves nonc_ empty and not partly filled.
  nonc_ = std::move(n);
  return {};
}

base::Error CryptoSetupClient::sendCHLO() {
  ClientHelloInputs in;
  in.hostname = hostname_;
  in.version = version_;
  in.certManager = certManager_.get();
  in.connectionParameters = connectionParameters_.get();
  in.params = &params_;
  in.disableEncryption = disableEncryption_.load(std::memory_order_relaxed);
  in.stk = stk_;
  in.sno = sno_;
  // Without a configuration there is no server key or OBIT to work from, so the hello goes out
  // without a configuration ID, public key and nonce.
  if (serverConfig_) {
    in.haveServerConfig = true;
    in.scid = serverConfig_->ID;
    in.clientPublicKey = serverConfig_->kex->PublicKey();
    in.nonc = nonc_;
  }
  return handshake::sendCHLO(in, clientHelloCounter_, *cryptoStream_, lastSentCHLO_,
                             [this](const base::Bytes& chlo) { publishKeyInputs(chlo); });
}

// The cache is only a shortcut: each failure is logged and ends the loading, and the handshake
// goes on with whatever was set so far. A token read here stays in use even when the chain that
// follows is refused.
void CryptoSetupClient::loadHandshakeCache() {
  base::Result<HandshakeCacheData> d = LoadHandshakeCache(cacheDir_, hostname_);
  if (!d.ok()) {
    LOG_INFO("%s", d.error());
    return;
  }
  stk_ = d->stk;
  if (base::Error e = certManager_->SetData(d->certData)) {
    LOG_INFO("error when parsing certData: %s", e);
    return;
  }
  certData_ = d->certData;
  // Whoever can write the cache files must not be able to stand in for the server.
  if (base::Error e = certManager_->Verify(hostname_)) {
    LOG_INFO("Certificate validation failed: %s", e);
    return;
  }
  base::Result<std::shared_ptr<ServerConfigClient>> sc = parseServerConfig(d->scfgData);
  if (!sc.ok()) {
    LOG_INFO("error when parsing server config: %s", sc.error());
    return;
  }
  serverConfig_ = *sc;
  scfgData_ = d->scfgData;
  if (base::Error e = generateClientNonce()) {
    LOG_INFO("error when generating client nonce: %s", e);
    return;
  }
  serverVerified_ = true;
}

void CryptoSetupClient::storeHandshakeCache() {
  StoreHandshakeCache(cacheDir_, hostname_, HandshakeCacheData{stk_, certData_, scfgData_});
}

}  // namespace

// The implementation is local to this source, so callers hold it only through the CryptoSetup
// interface. Construction starts no task; the handshake begins with HandleCryptoStream.
base::Result<std::unique_ptr<CryptoSetup>> NewCryptoSetupClient(
    const std::string& hostname, protocol::ConnectionID connID, protocol::VersionNumber version,
    std::shared_ptr<CryptoStream> cryptoStream, std::shared_ptr<const crypto::TLSConfig> tlsConfig,
    std::shared_ptr<ConnectionParametersManager> connectionParameters,
    std::shared_ptr<AEADChangedChan> aeadChanged, const TransportParameters& params,
    std::vector<protocol::VersionNumber> negotiatedVersions, CryptoSetupClientOptions options) {
  return std::unique_ptr<CryptoSetup>(std::make_unique<CryptoSetupClient>(
      hostname, connID, version, std::move(cryptoStream), std::move(tlsConfig),
      std::move(connectionParameters), std::move(aeadChanged), params,
      std::move(negotiatedVersions), std::move(options)));
}

}  // namespace quic::handshake
