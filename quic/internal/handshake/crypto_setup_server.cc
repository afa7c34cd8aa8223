// The server handshake loop: each client hello is answered in turn. An inchoate one (no
// "PUBS", not our configuration's "SCID" or leaf hash in "XLCT", or no token proving the
// client's address) gets a rejection with a fresh token; the proof and chain go out only once
// the address is proven, so a spoofed source cannot make us send a large answer. A complete
// hello derives the initial keys with our diversification nonce and the forward-secure keys
// with the process's shared ephemeral key, then sends the server hello. Open tries the levels
// from the highest down, and stops falling back once a packet opened at a level.
#include "quic/internal/handshake/crypto_setup_server.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "base/log.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/fnv.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {

namespace {

using protocol::EncryptionLevel;

// Copies what the parser reads, so the hello's exact bytes are at hand for the keys and the
// proof.
class TeeSource final : public ByteSource {
 public:
  // Holds a reference, so the source must outlive the tee. One tee serves one message.
  explicit TeeSource(ByteSource& src) : src_(src) {}
  // A read may return fewer bytes than asked for, so the copy grows by the count returned, not by
  // n. A failed read adds nothing.
  base::Result<size_t> Read(uint8_t* dst, size_t n) override {
    auto r = src_.Read(dst, n);
    if (r.ok()) copy_.insert(copy_.end(), dst, dst + *r);
    return r;
  }
  // Moves the copy out, so it is called once, after the parser has finished with the message.
  base::Bytes Take() { return std::move(copy_); }

 private:
  ByteSource& src_;
  base::Bytes copy_;
};

// Null means the tag is absent, which differs from a tag present with an empty value. The pointer
// refers into the map and holds only while that entry stays in place.
const base::Bytes* Find(const TagMap& m, Tag t) {
  auto it = m.find(t);
  return it == m.end() ? nullptr : &it->second;
}

// An absent value (null) never matches. The length must agree as well as the bytes, so "AESG" with
// one more byte after it is refused.
bool Equals(const base::Bytes* v, const char* text) {
  size_t n = std::strlen(text);
  return v && v->size() == n && std::memcmp(v->data(), text, n) == 0;
}

// RAND_bytes reports success with exactly 1. On failure the buffer already has its new size, so
// the caller must stop at the error and not use the contents.
base::Error RandomFill(base::Bytes& b, size_t n) {
  b.resize(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    return base::Error::New("crypto/rand: random source failed");
  }
  return {};
}

}  // namespace

// The required pointers are checked here because the handshake methods dereference them without
// looking again.
base::Result<std::unique_ptr<CryptoSetupServer>> NewCryptoSetup(CryptoSetupServerParams p) {
  if (!p.scfg || !p.cryptoStream || !p.connectionParameters || !p.aeadChanged) {
    return base::Error::New(
        "CryptoSetupServer: missing configuration, stream, parameters or level queue");
  }
  if (!p.ephemeralKeys) return base::Error::New("CryptoSetupServer: missing ephemeral key cache");
  if (!p.stkSource) {
    auto src = NewStkSource();
    if (!src.ok()) return src.error();
    p.stkSource = *src;
  }
  // The constructor is private and this function is its friend; std::make_unique could not call
  // it.
  return std::unique_ptr<CryptoSetupServer>(new CryptoSetupServer(std::move(p)));
}

// The clock is read from p_, which is declared before clock_ in the class and is therefore filled
// first. Swapping the two declarations would read a member not yet constructed.
CryptoSetupServer::CryptoSetupServer(CryptoSetupServerParams p)
    : p_(std::move(p)), clock_(p_.clock ? p_.clock : &base::SystemClock()) {
  stkGenerator_ = std::make_unique<CookieGenerator>(p_.stkSource, *clock_);
  // Installed once here, so acceptSTK can call the callback without testing for an empty one.
  if (!p_.acceptSTK) p_.acceptSTK = NewAddressCookieCheck(*clock_);
  ephemeralKeys_ = p_.ephemeralKeys;
  // The only level that exists from the start. The sealer getters and Open fall back to it until a
  // complete hello has produced keys.
  nullAEAD_ = crypto::NewNullAEAD(protocol::PerspectiveServer, p_.version);
}

CryptoSetupServer::~CryptoSetupServer() = default;

// Runs until a server hello is written or something fails. A rejection makes handleMessage return
// false and the loop reads the next hello; a message that cannot be parsed, including one cut off
// by the end of the stream, ends it with HandshakeFailed.
base::Error CryptoSetupServer::HandleCryptoStream() {
  base::Error result;
  // Bounded by the stream: each round reads one message, and a client gets no more hellos
  // answered than it sends.
  for (;;) {
    // A new tee each round keeps the copy to one message. Bytes of an earlier hello in it would
    // change the input of the proof and the key derivation, and the client's results would no
    // longer match.
    TeeSource tee(*p_.cryptoStream);
    auto msg = ParseHandshakeMessage(tee);
    if (!msg.ok()) {
      result = qerr::CodeError(qerr::HandshakeFailed);
      break;
    }
    if (msg->Tag != TagCHLO) {
      result = qerr::CodeError(qerr::InvalidCryptoMessageType);
      break;
    }
    LOG_DEBUG("Got %s", msg->String());
    base::Bytes raw = tee.Take();
    auto done = handleMessage(raw, *msg);
    if (!done.ok()) {
      result = done.error();
      break;
    }
    if (*done) return {};
  }
  // Nothing will be written any more: an Open that got ahead must not wait for it.
  sentSHLO_.Close();
  return result;
}

// Checks what both kinds of hello share, then builds and writes one reply. The error results end
// the handshake; false asks HandleCryptoStream for another hello.
base::Result<bool> CryptoSetupServer::handleMessage(const base::Bytes& chloData,
                                                    const HandshakeMessage& msg) {
  const TagMap& m = msg.Data;
  // Presence alone refuses the hello, even with an empty value.
  if (Find(m, TagFHL2))
    return qerr::Error(qerr::InvalidCryptoMessageParameter, "HOL experiment. Unsupported");
  if (Find(m, TagNSTP))
    return qerr::Error(qerr::InvalidCryptoMessageParameter, "NSTP experiment. Unsupported");
  const base::Bytes* sniv = Find(m, TagSNI);
  if (!sniv || sniv->empty())
    return qerr::Error(qerr::CryptoMessageParameterNotFound, "SNI required");
  std::string sni(sniv->begin(), sniv->end());
  const base::Bytes* ver = Find(m, TagVER);
  if (!ver)
    return qerr::Error(qerr::InvalidCryptoMessageParameter, "client hello missing version tag");
  // Must come before the four bytes are indexed below.
  if (ver->size() != 4)
    return qerr::Error(qerr::InvalidCryptoMessageParameter, "incorrect version tag");
  // Little-endian: the bytes 'Q','0','3','9' (51 30 33 39 in hex) give 0x39333051. Each byte is
  // widened before the shift, since shifting a promoted int by 24 could reach its sign bit.
  uint32_t vtag = static_cast<uint32_t>((*ver)[0]) | static_cast<uint32_t>((*ver)[1]) << 8 |
                  static_cast<uint32_t>((*ver)[2]) << 16 | static_cast<uint32_t>((*ver)[3]) << 24;
  protocol::VersionNumber v = protocol::VersionTagToNumber(vtag);
  // A client naming another version that we do support should have ended up on that one, so
  // something changed the negotiation. With 39 in use and 38 supported, "Q038" fails here, while
  // an unsupported "Q099" passes on and is answered.
  if (v != p_.version && protocol::IsSupportedVersion(p_.supportedVersions, v)) {
    return qerr::Error(qerr::VersionNegotiationMismatch, "Downgrade attack detected");
  }
  auto leaf = p_.scfg->CertChain().GetLeafCert(sni);
  if (!leaf.ok()) return leaf.error();

  base::Result<base::Bytes> reply = base::Bytes();
  bool complete = !isInchoateCHLO(m, *leaf);
  if (complete) {
    reply = handleCHLO(sni, chloData, m);
  } else {
    reply = handleInchoateCHLO(sni, chloData, m);
  }
  if (!reply.ok()) return reply.error();
  BASE_RETURN_IF_ERROR(p_.cryptoStream->Write(*reply));
  if (!complete) return false;
  // Sent after the hello is written and before the latch closes. Open waits for that latch before
  // it closes the queue, so this send cannot meet a closed queue.
  p_.aeadChanged->TrySend(disableEncryption_.load() && disableAEAD_
                              ? protocol::EncryptionDisabled
                              : protocol::EncryptionForwardSecure);
  sentSHLO_.Close();
  return true;
}

// True means the hello cannot yet yield keys. handleCHLO relies on a false result: it dereferences
// "PUBS" without a check.
bool CryptoSetupServer::isInchoateCHLO(const TagMap& m, base::ByteSpan cert) {
  if (!Find(m, TagPUBS)) return true;
  const base::Bytes* scid = Find(m, TagSCID);
  if (!scid || *scid != p_.scfg->ID()) return true;
  const base::Bytes* xlct = Find(m, TagXLCT);
  if (!xlct || xlct->size() != 8) return true;
  uint64_t want = crypto::HashCert(cert);
  uint64_t got = 0;
  // Reads the hash little-endian by starting at the last byte: 01 02 followed by six zeros gives
  // 0x0201.
  for (int i = 7; i >= 0; --i) got = got << 8 | (*xlct)[static_cast<size_t>(i)];
  if (got != want) return true;
  const base::Bytes* stk = Find(m, TagSTK);
  // A missing token is passed on as an empty span, so the absent and the present case take the
  // same path through acceptSTK.
  return !acceptSTK(stk ? base::ByteSpan(*stk) : base::ByteSpan());
}

// Two conditions: the token must decode, and the callback must accept the cookie for this
// connection's remote address. A token that does not decode is logged and counts as no proof, so
// the client gets a rejection instead of a failed handshake.
bool CryptoSetupServer::acceptSTK(base::ByteSpan token) {
  auto cookie = stkGenerator_->DecodeToken(token);
  if (!cookie.ok()) {
    LOG_DEBUG("STK invalid: %s", cookie.error());
    return false;
  }
  return p_.acceptSTK(p_.remoteAddr, *cookie);
}

// Builds the rejection. Configuration, token and server ID are in each one; proof and chain depend
// on the token the client brought, not on the new one issued here.
base::Result<base::Bytes> CryptoSetupServer::handleInchoateCHLO(const std::string& sni,
                                                                const base::Bytes& chlo,
                                                                const TagMap& m) {
  if (chlo.size() < kClientHelloMinimumSize) {
    return qerr::Error(qerr::CryptoInvalidValueLength, "CHLO too small");
  }
  auto token = stkGenerator_->NewToken(p_.remoteAddr);
  if (!token.ok()) return token.error();
  HandshakeMessage rej;
  rej.Tag = TagREJ;
  rej.Data[TagSCFG] = p_.scfg->Get();
  rej.Data[TagSTK] = std::move(*token);
  // sizeof counts the terminating zero, so one is taken off: "fennix" goes out as 6 bytes, not 7.
  rej.Data[TagSVID] = base::Bytes(kServerID, kServerID + sizeof kServerID - 1);
  const base::Bytes* stk = Find(m, TagSTK);
  // A hello can be inchoate for another reason, such as a missing "PUBS", and still carry a good
  // token, so the token is judged again here.
  if (acceptSTK(stk ? base::ByteSpan(*stk) : base::ByteSpan())) {
    // Signs over the raw hello, so the client can check the proof against the bytes it sent.
    auto proof = p_.scfg->Sign(sni, chlo);
    if (!proof.ok()) return proof.error();
    const base::Bytes* ccs = Find(m, TagCCS);
    const base::Bytes* ccrt = Find(m, TagCCRT);
    auto certs = p_.scfg->GetCertsCompressed(sni, ccs ? base::ByteSpan(*ccs) : base::ByteSpan(),
                                             ccrt ? base::ByteSpan(*ccrt) : base::ByteSpan());
    if (!certs.ok()) return certs.error();
    rej.Data[TagPROF] = std::move(*proof);
    rej.Data[TagCertificateChain] = std::move(*certs);
  }
  LOG_DEBUG("Sending %s", rej.String());
  base::Bytes out;
  rej.Write(out);
  return out;
}

// Called only when isInchoateCHLO returned false. Derives both key sets and builds the server
// hello; an error at any step ends the handshake, because HandleCryptoStream returns it.
base::Result<base::Bytes> CryptoSetupServer::handleCHLO(const std::string& sni,
                                                        const base::Bytes& chlo, const TagMap& m) {
  const base::Bytes& pubs = *Find(m, TagPUBS);
  // Computed before the lock is taken, so Open and the sealer getters are not held up by it.
  auto shared = p_.scfg->Kex().CalculateSharedKey(pubs);
  if (!shared.ok()) return shared.error();

  HandshakeMessage reply;
  {
    // Exclusive until the reply is built. Open and the sealer getters wait meanwhile, so after a
    // success they find the initial and the final keys together, and a reader woken by the level
    // sent below cannot look too early.
    std::unique_lock<std::shared_mutex> l(mutex_);
    auto leaf = p_.scfg->CertChain().GetLeafCert(sni);
    if (!leaf.ok()) return leaf.error();
    base::Bytes serverNonce, divNonce;
    BASE_RETURN_IF_ERROR(RandomFill(serverNonce, 32));
    BASE_RETURN_IF_ERROR(RandomFill(divNonce, 32));
    diversificationNonce_ = divNonce;

    const base::Bytes* nonc = Find(m, TagNONC);
    // The length is checked first because the comparison below reads bytes 4 to 11 of the nonce.
    if (!nonc || nonc->size() != 32) {
      return qerr::Error(qerr::InvalidCryptoMessageParameter, "invalid client nonce length");
    }
    const base::Bytes& obit = p_.scfg->Obit();
    if (obit.size() != 8 || std::memcmp(nonc->data() + 4, obit.data(), 8) != 0) {
      return qerr::Error(qerr::InvalidCryptoMessageParameter, "OBIT not matching");
    }
    if (!Equals(Find(m, TagAEAD), "AESG") || !Equals(Find(m, TagKEXS), "C255")) {
      return qerr::Error(qerr::CryptoNoSupport, "Unsupported AEAD or KEXS");
    }
    base::Bytes scfg = p_.scfg->Get();
    // The initial keys mix in divNonce, which the client must learn before it can derive the same
    // ones. It is kept in diversificationNonce_ for that purpose.
    auto secure = keyDerivation(false, *shared, *nonc, p_.connID, chlo, scfg, *leaf, divNonce,
                                protocol::PerspectiveServer);
    if (!secure.ok()) return secure.error();
    secureAEAD_ = *secure;
    LOG_INFO("new secureAEAD for CID %x", p_.connID);
    p_.aeadChanged->TrySend(protocol::EncryptionSecure);

    auto eph = ephemeralKeys_->Get();
    if (!eph.ok()) return eph.error();
    // The same client public value as above, now combined with the ephemeral key instead of the
    // configuration's key.
    auto fsShared = (*eph)->CalculateSharedKey(pubs);
    if (!fsShared.ok()) return fsShared.error();
    // Client nonce first, then server nonce, 32 + 32 = 64 bytes. The client has to join them in
    // the same order, and gets the second half from "SNO".
    base::Bytes fsNonce = *nonc;
    fsNonce.insert(fsNonce.end(), serverNonce.begin(), serverNonce.end());
    auto fs = keyDerivation(true, *fsShared, fsNonce, p_.connID, chlo, scfg, *leaf, {},
                            protocol::PerspectiveServer);
    if (!fs.ok()) return fs.error();
    forwardSecureAEAD_ = *fs;

    // Encryption is dropped only when the client asks for it with the exact value "client". The
    // forward-secure keys are released, so asking for that level afterwards is an error.
    if (const base::Bytes* nenc = Find(m, TagNENC)) {
      if (!Equals(nenc, "client")) return qerr::Error(qerr::CryptoNoSupport, "Unsupported NENC");
      LOG_INFO("disable encyption for CID %x", p_.connID);
      disableAEAD_ = crypto::NewDisableAEAD(protocol::PerspectiveServer);
      disableEncryption_ = true;
      forwardSecureAEAD_.reset();
    }

    // The client's values are applied before the hello map is read for the reply.
    BASE_RETURN_IF_ERROR(p_.connectionParameters->SetFromMap(m));
    LOG_INFO("Update CID %x connectionParameters %+v", p_.connID,
             p_.connectionParameters->GetHelloMap().value_or(TagMap()));

    auto hello = p_.connectionParameters->GetHelloMap();
    if (!hello.ok()) return hello.error();
    reply.Tag = TagSHLO;
    // Replaces the whole map, so the server's own tags have to be added after this line.
    reply.Data = std::move(*hello);
    base::ByteSpan ephPub = (*eph)->PublicKey();
    reply.Data[TagPUBS] = base::Bytes(ephPub.begin(), ephPub.end());
    reply.Data[TagSNO] = std::move(serverNonce);
    base::Bytes vers;
    for (protocol::VersionNumber sv : p_.supportedVersions) {
      uint32_t t = protocol::VersionNumberToTag(sv);
      // Lowest byte first, the order in which handleMessage reads "VER". Versions 39 and 38 become
      // the eight bytes "Q039Q038".
      for (int i = 0; i < 4; ++i) vers.push_back(static_cast<uint8_t>(t >> (8 * i)));
    }
    reply.Data[TagVER] = std::move(vers);
  }
  // Written without the lock: the packer needs it to seal these bytes.
  LOG_DEBUG("Sending %s", reply.String());
  base::Bytes out;
  reply.Write(out);
  return out;
}

void CryptoSetupServer::DisableCrypto() { disableEncryption_ = true; }

// Returns a copy taken under the lock. It is empty until a complete hello has been handled.
base::Bytes CryptoSetupServer::DiversificationNonce() {
  std::shared_lock<std::shared_mutex> l(mutex_);
  return diversificationNonce_;
}

void CryptoSetupServer::SetDiversificationNonce(base::Bytes) {
  LOG_ERROR("not needed for cryptoSetupServer");
}

// Goes from the null form straight to the final level; the initial keys are not offered here but
// through GetSealerForCryptoStream.
SealerAtLevel CryptoSetupServer::GetSealer() {
  std::shared_lock<std::shared_mutex> l(mutex_);
  // The disabled form exists only once the server hello agreed to it; until then the
  // request to disable cannot be honoured yet.
  if (disableEncryption_.load() && disableAEAD_)
    return {protocol::EncryptionDisabled, disableAEAD_};
  if (forwardSecureAEAD_) return {protocol::EncryptionForwardSecure, forwardSecureAEAD_};
  return {protocol::EncryptionUnencrypted, nullAEAD_};
}

// Stays on the initial keys even when forward-secure ones exist: the client cannot derive those
// until it has read the server hello, which travels on this stream.
SealerAtLevel CryptoSetupServer::GetSealerForCryptoStream() {
  std::shared_lock<std::shared_mutex> l(mutex_);
  if (secureAEAD_) return {protocol::EncryptionSecure, secureAEAD_};
  return {protocol::EncryptionUnencrypted, nullAEAD_};
}

// Gives exactly the level asked for or an error; it never substitutes another one.
base::Result<std::shared_ptr<const crypto::Sealer>> CryptoSetupServer::GetSealerWithEncryptionLevel(
    EncryptionLevel level) {
  std::shared_lock<std::shared_mutex> l(mutex_);
  switch (level) {
    case protocol::EncryptionUnencrypted:
      return std::shared_ptr<const crypto::Sealer>(nullAEAD_);
    case protocol::EncryptionSecure:
      if (!secureAEAD_) return base::Error::New("CryptoSetupServer: no secureAEAD");
      return std::shared_ptr<const crypto::Sealer>(secureAEAD_);
    case protocol::EncryptionForwardSecure:
      if (!forwardSecureAEAD_) return base::Error::New("CryptoSetupServer: no forwardSecureAEAD");
      return std::shared_ptr<const crypto::Sealer>(forwardSecureAEAD_);
    case protocol::EncryptionDisabled:
      if (!disableAEAD_) return base::Error::New("CryptoSetupServer: no disableAEAD");
      return std::shared_ptr<const crypto::Sealer>(disableAEAD_);
    default:
      return base::Error::New("CryptoSetupServer: no encryption level specified");
  }
}

// A failed attempt at a level falls through to the next lower one only while no packet has opened
// at that level. The two flags are never cleared, so the fallback narrows and does not widen
// again.
OpenResult CryptoSetupServer::Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                                   protocol::PacketNumber pn, base::ByteSpan ad) {
  std::shared_lock<std::shared_mutex> l(mutex_);
  OpenResult out;
  auto final_ = [&](base::ByteSpan pt, EncryptionLevel level) {
    out.plaintext = pt;
    out.level = level;
    return out;
  };
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return out;
  };
  // Binds to the member itself, without copying the pointer; it is valid because the shared lock
  // is held to the end.
  const std::shared_ptr<const crypto::AEAD>& top = disableAEAD_ ? disableAEAD_ : forwardSecureAEAD_;
  if (top) {
    auto r = top->Open(dst, ciphertext, pn, ad);
    if (r.ok()) {
      // Several calls may run at once under the shared lock. The exchange lets just one of them
      // see false, so the queue is closed once.
      if (!receivedForwardSecurePacket_.exchange(true)) {
        // The client can only have these keys from the server hello, which is written by now
        // or the handshake task has ended.
        sentSHLO_.Wait();
        p_.aeadChanged->Close();
      }
      return final_(
          *r, disableAEAD_ ? protocol::EncryptionDisabled : protocol::EncryptionForwardSecure);
    }
    if (receivedForwardSecurePacket_.load()) return fail(r.error());
  }
  if (secureAEAD_) {
    auto r = secureAEAD_->Open(dst, ciphertext, pn, ad);
    if (r.ok()) {
      receivedSecurePacket_ = true;
      return final_(*r, protocol::EncryptionSecure);
    }
    // After one packet with the initial keys, the null form is no longer tried for packets that
    // fail here.
    if (receivedSecurePacket_.load()) return fail(r.error());
  }
  auto r = nullAEAD_->Open(dst, ciphertext, pn, ad);
  if (!r.ok()) return fail(r.error());
  return final_(*r, protocol::EncryptionUnencrypted);
}

}  // namespace quic::handshake
