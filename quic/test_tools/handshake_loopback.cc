/*
 * Runs a client and a server crypto setup against each other in memory, with no sockets. Each side
 * writes handshake messages to a pipe buffer; a pump task per direction parses one message, seals
 * its bytes into a packet, opens that packet on the other side and appends the plaintext to the
 * receiver's input. A run builds fresh certificates, spawns the tasks, waits for completion,
 * failure or the deadline, tries one packet each way after success, and then tears everything down
 * before collecting the result. Named faults change single steps of this path.
 */
#include "quic/test_tools/handshake_loopback.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/latch.h"
#include "base/select.h"
#include "base/task.h"
#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/handshake/crypto_setup_client.h"
#include "quic/internal/handshake/crypto_setup_server.h"

namespace quic::handshake {

namespace {

using protocol::EncryptionLevel;

constexpr protocol::ConnectionID kConnID = 0x0123456789abcdefULL;
// Must stay equal to the DNS name that MakeCert puts in the leaf, because the client is told to
// expect this server name.
constexpr char kHost[] = "gw.test";
// Retries of one packet that does not open yet; each waits for a new level.
constexpr int kMaxOpenRetries = 4;

// ---- A small PKI made in memory: a root and a leaf for the host, P-256 keys. ----

struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

struct Pki {
  base::Bytes rootDer, leafDer, leafKeyPem;
};

// Builds one extension from its text form and adds it to cert. X509_add_ext stores a copy, so the
// local extension is freed whether or not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a certificate for key, signed by issuerKey. With a null issuer and issuerKey it is
// self-signed: the certificate names itself as issuer and its own key signs. Returns null on
// failure.
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long serial) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // X.509 versions count from zero, so 2 means v3, which is needed for extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Validity starts an hour ago, which tolerates small clock differences, and ends seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a root this reads back the subject name set just above, so the subject has to be filled in
  // before the issuer.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = ca ? AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature") &&
                     AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
                     AddExt(c.get(), iss, NID_subject_alt_name, "DNS:gw.test");
  // Signing comes last because the signature covers all the fields and extensions set before it.
  if (!ok || X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

// Encodes in two passes: the first call with a null output only returns the length, the second
// writes. i2d_X509 advances the pointer it is given, hence the separate p. An encoding failure
// gives empty bytes.
base::Bytes Der(X509* c) {
  int n = i2d_X509(c, nullptr);
  if (n <= 0) return {};
  base::Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(c, &p);
  return out;
}

// Generates new keys on every call, so two results never share a root key even though their root
// certificates carry the same name. The wrong-roots fault depends on this.
base::Result<Pki> MakePki() {
  Pkey rootKey(EVP_EC_gen("P-256")), leafKey(EVP_EC_gen("P-256"));
  if (!rootKey || !leafKey) return base::Error::New("loopback: key generation failed");
  Cert root = MakeCert("Loopback root", rootKey.get(), nullptr, nullptr, true, 1);
  if (!root) return base::Error::New("loopback: root certificate failed");
  Cert leaf = MakeCert(kHost, leafKey.get(), root.get(), rootKey.get(), false, 2);
  if (!leaf) return base::Error::New("loopback: leaf certificate failed");
  Pki pki;
  pki.rootDer = Der(root.get());
  pki.leafDer = Der(leaf.get());
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio ||
      PEM_write_bio_PrivateKey(bio, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return base::Error::New("loopback: key export failed");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO, so the PEM text must be copied out before BIO_free.
  pki.leafKeyPem.assign(data, data + n);
  BIO_free(bio);
  return pki;
}

// ---- The packet path between the two setups. ----

class BufferSource final : public ByteSource {
 public:
  // Passes reads through to a pipe buffer and records exactly the bytes delivered. The message
  // parser consumes the stream, and the pumps need the original bytes afterwards to seal them
  // unchanged. Each pump round uses a new source, so the record holds one message.
  explicit BufferSource(CryptoPipeBuffer& b) : b_(b) {}
  base::Result<size_t> Read(uint8_t* dst, size_t n) override {
    auto r = b_.Read(dst, n);
    if (r.ok()) raw_.insert(raw_.end(), dst, dst + *r);
    return r;
  }
  base::Bytes Take() { return std::move(raw_); }

 private:
  CryptoPipeBuffer& b_;
  base::Bytes raw_;
};

// A level queue watched by one task, which records every level and wakes whoever waits for a
// new one.
struct LevelWatch {
  std::shared_ptr<base::Chan<EncryptionLevel>> queue =
      std::make_shared<base::Chan<EncryptionLevel>>(2);
  std::mutex mu;
  std::vector<EncryptionLevel> seen;
  // Holds one pending signal at most; further signals merge into it. A waiter must therefore
  // compare Count() with an earlier value rather than count wake-ups.
  base::Chan<bool> wake{1};
  base::Latch closed;

  // Receives levels until the queue closes, the context is cancelled or eight have come. Each
  // level is recorded before the wake-up is sent, so a woken waiter already sees it in Count().
  void Run(base::Context& ctx) {
    for (int i = 0; i < 8; ++i) {
      auto l = queue->Recv(ctx);
      if (!l) break;
      {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(*l);
      }
      wake.TrySend(true);
    }
    // Receiving also stops on cancellation, so the latch closes only if the queue itself was
    // closed. Run takes this latch as the client's sign of completion.
    if (queue->IsClosed()) closed.Close();
    wake.TrySend(true);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
};

// Builds the packet header that both ends pass as associated data: a flag byte, the connection ID,
// an optional nonce and six bytes of packet number, integers low byte first. Without a nonce the
// flags are 0x38 and the length is 1 + 8 + 6 = 15; with one, bit 0x04 makes the flags 0x3c. Packet
// number 1 becomes 01 00 00 00 00 00.
base::Bytes Header(const base::Bytes& nonce, protocol::PacketNumber pn) {
  base::Bytes h;
  h.push_back(static_cast<uint8_t>(0x08 | (nonce.empty() ? 0 : 0x04) | 0x30));
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(kConnID >> (8 * i)));
  h.insert(h.end(), nonce.begin(), nonce.end());
  for (int i = 0; i < 6; ++i) h.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  return h;
}

// Owns everything one run needs. The tasks hold a plain pointer to it, so Run must join them
// before the object goes away.
class Harness {
 public:
  explicit Harness(const HandshakeLoopbackOptions& o) : o_(o) {}

  base::Result<HandshakeLoopbackResult> Run();

 private:
  base::Error Setup();
  void PumpClientToServer();
  void PumpServerToClient();
  // Opens a packet on the client, retrying when it announces a level; false when it never
  // opened (the error is kept).
  bool DeliverToClient(const base::Bytes& nonce, const base::Bytes& packet,
                       protocol::PacketNumber pn, const base::Bytes& ad);
  void Trace(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    result_.trace.push_back(line);
  }
  void PacketError(const std::string& what, const base::Error& e) {
    std::lock_guard<std::mutex> g(mu_);
    // Only the first error is kept, since later ones are often just its consequences.
    if (!packetError_) packetError_ = base::Error::New(what + ": " + e.Text());
  }
  void CheckAfterHandshake();

  HandshakeLoopbackOptions o_;
  base::ContextPtr ctx_ = base::Context::WithCancel(nullptr);
  std::shared_ptr<CryptoPipeBuffer> clientIn_ = std::make_shared<CryptoPipeBuffer>(),
                                    clientOut_ = std::make_shared<CryptoPipeBuffer>(),
                                    serverIn_ = std::make_shared<CryptoPipeBuffer>(),
                                    serverOut_ = std::make_shared<CryptoPipeBuffer>();
  LevelWatch clientLevels_, serverLevels_;
  // Declared before server_ because the server gets a raw pointer to it; members are destroyed in
  // reverse order, so the server goes first.
  std::unique_ptr<ConnectionParametersManager> serverParams_;
  std::unique_ptr<CryptoSetup> client_;
  std::unique_ptr<CryptoSetupServer> server_;
  base::Latch clientEnded_, serverEnded_;
  base::Error clientErr_, serverErr_;
  std::mutex mu_;
  base::Error packetError_;
  HandshakeLoopbackResult result_;
  protocol::PacketNumber clientPN_ = 1, serverPN_ = 1;
};

// Builds both ends but starts nothing. Faults that concern configuration are applied here, the
// others in PumpServerToClient.
base::Error Harness::Setup() {
  const auto& faults = HandshakeLoopbackFaults();
  // A misspelt fault name is refused, as it would otherwise run as an ordinary handshake and make
  // a test pass for no reason.
  if (!o_.fault.empty() && std::find(faults.begin(), faults.end(), o_.fault) == faults.end()) {
    return base::Error::New("unknown fault " + o_.fault);
  }
  auto pki = MakePki();
  if (!pki.ok()) return pki.error();
  auto chain = crypto::NewStaticCertChain(pki->leafDer, pki->leafKeyPem);
  if (!chain.ok()) return chain.error();
  ServerConfigOptions so;
  // An expiry one hour in the past makes the server config out of date from the start.
  if (o_.fault == "expired-scfg")
    so.Expiry = base::SystemClock().WallNow() + base::Duration::Hours(-1);
  auto scfg = NewServerConfig(*chain, so);
  if (!scfg.ok()) return scfg.error();

  auto tls = std::make_shared<crypto::TLSConfig>();
  tls->ServerName = kHost;
  // The client trusts a root from a second, unrelated PKI. It has the same name but another key,
  // so the server's leaf does not chain to it.
  if (o_.fault == "wrong-roots") {
    auto other = MakePki();
    if (!other.ok()) return other.error();
    tls->RootCAs = std::vector<base::Bytes>{other->rootDer};
  } else {
    tls->RootCAs = std::vector<base::Bytes>{pki->rootDer};
  }
  ConnectionParametersOptions cpo;
  cpo.perspective = protocol::PerspectiveClient;
  cpo.version = o_.version;
  auto client = NewCryptoSetupClient(
      kHost, kConnID, o_.version, std::make_shared<CryptoPipeEnd>(clientIn_, clientOut_), tls,
      NewConnectionParamatersManager(cpo), clientLevels_.queue, TransportParameters{}, {});
  if (!client.ok()) return client.error();
  client_ = std::move(*client);

  ConnectionParametersOptions spo;
  spo.perspective = protocol::PerspectiveServer;
  spo.version = o_.version;
  serverParams_ = NewConnectionParamatersManager(spo);
  CryptoSetupServerParams sp;
  sp.connID = kConnID;
  sp.remoteAddr = {base::net::IP::V4(127, 0, 0, 1), 50000, ""};
  sp.ephemeralKeys = std::make_shared<EphemeralKeyCache>(base::SystemClock());
  sp.version = o_.version;
  sp.supportedVersions = protocol::VersionTable;
  sp.scfg = *scfg;
  sp.cryptoStream = std::make_shared<CryptoPipeEnd>(serverIn_, serverOut_);
  sp.connectionParameters = serverParams_.get();
  sp.aeadChanged = serverLevels_.queue;
  // Refuses every token, whatever the client sends back, so the address check never succeeds.
  if (o_.fault == "too-many-rejects") {
    sp.acceptSTK = [](const base::net::UDPAddr&, const std::optional<Cookie>&) { return false; };
  }
  auto server = NewCryptoSetup(std::move(sp));
  if (!server.ok()) return server.error();
  server_ = std::move(*server);
  // Both ends are switched together, and before Run spawns the tasks that use them.
  if (o_.disableCrypto) {
    client_->DisableCrypto();
    server_->DisableCrypto();
  }
  return {};
}

// Carries the client's handshake messages to the server. Each packet gets a single attempt at
// opening, unlike the other direction: a failure is recorded, the message is lost and the pump
// goes on.
void Harness::PumpClientToServer() {
  // One message per round; ends when the client's stream is closed by the teardown.
  for (;;) {
    BufferSource src(*clientOut_);
    auto msg = ParseHandshakeMessage(src);
    if (!msg.ok()) return;
    base::Bytes raw = src.Take();
    if (msg->Tag == TagCHLO) {
      std::lock_guard<std::mutex> g(mu_);
      ++result_.clientHellos;
      auto ccs = msg->Data.find(TagCCS);
      // A hello without the CCS tag still adds an empty entry, which keeps helloCCS in step with
      // the clientHellos count.
      result_.helloCCS.push_back(ccs == msg->Data.end() ? base::Bytes{} : ccs->second);
    }
    SealerAtLevel s = client_->GetSealerForCryptoStream();
    protocol::PacketNumber pn = clientPN_++;
    base::Bytes ad = Header({}, pn);
    base::Bytes packet = crypto::SealToBytes(*s.sealer, raw, pn, ad);
    base::Bytes buf(packet.size());
    OpenResult r = server_->Open(buf, packet, pn, ad);
    Trace(base::Sprintf("client -> server %s sealed at %d, opened at %d", TagString(msg->Tag),
                        s.level, r.level));
    if (r.error) {
      PacketError("server could not open the client's " + TagString(msg->Tag), r.error);
      continue;
    }
    serverIn_->Append(r.plaintext);
  }
}

// A packet can arrive before the client has derived its key, so a failed open waits for the client
// to announce another level and then tries again. There are at most five attempts, the first plus
// kMaxOpenRetries. Gives up early when the client ends, the context is cancelled or no new level
// can come.
bool Harness::DeliverToClient(const base::Bytes& nonce, const base::Bytes& packet,
                              protocol::PacketNumber pn, const base::Bytes& ad) {
  if (!nonce.empty()) client_->SetDiversificationNonce(nonce);
  base::Error last;
  for (int attempt = 0; attempt <= kMaxOpenRetries; ++attempt) {
    // Must be read before Open. If the count is 1 here and a level arrives while Open is failing,
    // Count() is already 2 at the wait loop, which is skipped, and the retry follows at once.
    // Reading it after Open could miss that level and wait for one that never comes.
    size_t levelsBefore = clientLevels_.Count();
    base::Bytes buf(packet.size());
    OpenResult r = client_->Open(buf, packet, pn, ad);
    if (!r.error) {
      clientIn_->Append(r.plaintext);
      return true;
    }
    last = r.error;
    // Wait for the next level, the end of the client, or the end of the run.
    base::Select sel;
    int kWake = sel.Add(clientLevels_.wake);
    int kEnded = sel.Add(clientEnded_);
    int kDone = sel.Add(*ctx_);
    // A wake-up may be left over from an earlier level, so the count is checked again after each
    // one; the bound keeps stale signals from looping forever.
    for (int spins = 0; spins < 16 && clientLevels_.Count() == levelsBefore; ++spins) {
      int i = sel.Wait();
      if (i == kEnded || i == kDone) return false;
      if (i == kWake) clientLevels_.wake.TryRecv();
      // A closed queue brings no more levels. The check after the loop still allows a retry if a
      // last level came in just before it closed.
      if (clientLevels_.closed.IsClosed()) break;
    }
    if (clientLevels_.Count() == levelsBefore) break;
  }
  (void)last;
  return false;
}

// Carries the server's messages to the client, and applies the faults that alter a message, its
// sealer or the packets around it.
void Harness::PumpServerToClient() {
  for (;;) {
    BufferSource src(*serverOut_);
    auto msg = ParseHandshakeMessage(src);
    if (!msg.ok()) return;
    base::Bytes raw = src.Take();
    if (auto crt = msg->Data.find(TagCertificateChain);
        msg->Tag == TagREJ && crt != msg->Data.end()) {
      std::lock_guard<std::mutex> g(mu_);
      result_.certificateData = crt->second;
    }
    // Flips one bit in the middle of the proof, for example in byte 35 of 70, and serializes the
    // message again. This happens before sealing, so the packet still opens and only the proof is
    // bad.
    if (o_.fault == "corrupt-proof" && msg->Tag == TagREJ && msg->Data.count(TagPROF)) {
      HandshakeMessage m = *msg;
      base::Bytes& proof = m.Data[TagPROF];
      if (!proof.empty()) proof[proof.size() / 2] ^= 0x01;
      raw.clear();
      m.Write(raw);
    }
    SealerAtLevel s = server_->GetSealerForCryptoStream();
    // Replaces the sealer for every server message, not just the SHLO. The level then is not
    // EncryptionSecure, so no nonce is attached either.
    if (o_.fault == "unencrypted-shlo") {
      auto null = server_->GetSealerWithEncryptionLevel(protocol::EncryptionUnencrypted);
      s = {protocol::EncryptionUnencrypted, *null};
    }
    base::Bytes nonce;
    // Only packets at the secure level carry the nonce, which the client needs before it can open
    // them.
    if (s.level == protocol::EncryptionSecure) nonce = server_->DiversificationNonce();
    if (o_.fault == "forged-nonce-first" && !nonce.empty()) {
      // A forged copy with another nonce arrives first.
      base::Bytes other = nonce;
      // One changed byte is enough to make a different nonce. The forged packet uses up its own
      // packet number, and the genuine one follows with the next number; DeliverToClient then sets
      // the real nonce. The outcome of this open is only traced, not treated as an error.
      other[0] ^= 0xff;
      protocol::PacketNumber pn = serverPN_++;
      base::Bytes ad = Header(other, pn);
      base::Bytes packet = crypto::SealToBytes(*s.sealer, {}, pn, ad);
      client_->SetDiversificationNonce(other);
      base::Bytes buf(packet.size());
      OpenResult r = client_->Open(buf, packet, pn, ad);
      Trace(base::Sprintf("server -> client (empty) sealed at %d with another nonce, opened at %d",
                          s.level, r.level));
    }
    protocol::PacketNumber pn = serverPN_++;
    base::Bytes ad = Header(nonce, pn);
    base::Bytes packet = crypto::SealToBytes(*s.sealer, raw, pn, ad);
    bool ok = DeliverToClient(nonce, packet, pn, ad);
    Trace(base::Sprintf("server -> client %s sealed at %d%s, %s", TagString(msg->Tag), s.level,
                        nonce.empty() ? "" : " with nonce", ok ? "opened" : "not opened"));
    // Once the client has ended, for example after refusing the proof, an undelivered packet is
    // expected and is not reported.
    if (!ok && !clientEnded_.IsClosed()) {
      PacketError("client could not open the server's " + TagString(msg->Tag),
                  base::Error::New("no key opened it"));
    }
  }
}

// Sends a four-byte payload each way with the ordinary sealers rather than those for the crypto
// stream. Run calls it only after a complete handshake. The level at which a packet opened is
// recorded on the receiving side, and only if the payload came through unchanged.
void Harness::CheckAfterHandshake() {
  const base::Bytes payload = {'p', 'i', 'n', 'g'};
  struct Dir {
    CryptoSetup* from;
    CryptoSetup* to;
    HandshakeLoopbackSide* fromSide;
    HandshakeLoopbackSide* toSide;
    protocol::PacketNumber pn;
  };
  for (Dir d : {Dir{client_.get(), server_.get(), &result_.client, &result_.server, clientPN_++},
                Dir{server_.get(), client_.get(), &result_.server, &result_.client, serverPN_++}}) {
    SealerAtLevel s = d.from->GetSealer();
    base::Bytes ad = Header({}, d.pn);
    // Stored before opening, so the sample is available even when the peer cannot open it.
    d.fromSide->sealedSample = crypto::SealToBytes(*s.sealer, payload, d.pn, ad);
    base::Bytes buf(d.fromSide->sealedSample.size());
    OpenResult r = d.to->Open(buf, d.fromSide->sealedSample, d.pn, ad);
    Trace(base::Sprintf("%s packet sealed at %d, opened at %d",
                        d.from == client_.get() ? "client -> server" : "server -> client", s.level,
                        r.level));
    if (r.error) {
      PacketError("packet after the handshake", r.error);
    } else if (base::Bytes(r.plaintext.begin(), r.plaintext.end()) != payload) {
      PacketError("packet after the handshake", base::Error::New("payload changed"));
    } else {
      d.toSide->openedPeerPacketAt = r.level;
    }
  }
}

// Result errors are returned in the result's error field; a failure of Setup comes back as the
// failed base::Result itself.
base::Result<HandshakeLoopbackResult> Harness::Run() {
  BASE_RETURN_IF_ERROR(Setup());
  {
    base::TaskSet tasks;
    tasks.Spawn("lb-client-lv", [this] { clientLevels_.Run(*ctx_); });
    // The error is stored before the latch closes, because the wait below may look at it as soon
    // as the latch fires. The server task keeps the same order.
    tasks.Spawn("lb-client", [this] {
      clientErr_ = client_->HandleCryptoStream();
      clientEnded_.Close();
    });
    tasks.Spawn("lb-server", [this] {
      serverErr_ = server_->HandleCryptoStream();
      serverEnded_.Close();
    });
    tasks.Spawn("lb-c2s", [this] { PumpClientToServer(); });
    tasks.Spawn("lb-s2c", [this] { PumpServerToClient(); });

    base::Time deadline = base::SystemClock().Now() + o_.limit;
    bool complete = false, timedOut = false;
    {
      base::Select sel;
      int kClientEnded = sel.Add(clientEnded_);
      int kServerEnded = sel.Add(serverEnded_);
      int kClientDone = sel.Add(clientLevels_.closed);
      // Each wake-up switches a source off, so this ends within three rounds.
      for (int round = 0; round < 4; ++round) {
        int i = sel.WaitUntil(deadline);
        if (i == base::Select::kTimeout || i == base::Select::kNone) {
          timedOut = i == base::Select::kTimeout;
          break;
        }
        // A closed latch stays closed, so without this the next wait would return the same source
        // immediately.
        sel.Enable(i, false);
        // The client's handler returning at this point means it failed or stopped early, so the
        // run is not complete.
        if (i == kClientEnded) break;
        if (i == kServerEnded && serverErr_) break;
        // Completion needs two events in either order: the client's level queue closed and the
        // server's handler returned. Whichever comes first, the loop goes round again for the
        // other.
        if (clientLevels_.closed.IsClosed() && serverEnded_.IsClosed()) {
          complete = true;
          break;
        }
        (void)kClientDone;
      }
    }
    // Must precede the teardown, while both setups are still in their working state.
    if (complete) CheckAfterHandshake();

    // Teardown: every stream fails, so readers and pumps return; the watcher ends with ctx.
    base::Error closed = base::Error::New("loopback closed");
    for (auto* b : {clientIn_.get(), clientOut_.get(), serverIn_.get(), serverOut_.get()}) {
      b->Fail(closed);
      b->Cancel(closed);
    }
    // Also releases a DeliverToClient call that is still waiting for a level.
    ctx_->Cancel();
    // After this no task touches the harness, so the errors and results below can be read.
    tasks.JoinAll();
    if (timedOut) PacketError("loopback", base::Error::New("the handshake did not finish"));
    // After a complete handshake the client's handler is still running and is stopped by the
    // teardown, so its error says nothing about the handshake and is dropped.
    result_.client.error = complete ? base::Error() : clientErr_;
  }
  result_.server.error = serverErr_;
  {
    std::lock_guard<std::mutex> g(clientLevels_.mu);
    result_.client.levels = clientLevels_.seen;
  }
  result_.client.levelsClosed = clientLevels_.queue->IsClosed();
  // No task watches the server's queue; its levels wait in the channel's buffer and are drained
  // here without blocking.
  for (int i = 0; i < 4; ++i) {
    auto l = serverLevels_.queue->TryRecv();
    if (!l) break;
    result_.server.levels.push_back(*l);
  }
  result_.server.levelsClosed = serverLevels_.queue->IsClosed();
  // An endpoint's own error takes precedence over a packet error: the client's first, then the
  // server's.
  if (result_.client.error) {
    result_.error = result_.client.error;
  } else if (result_.server.error) {
    result_.error = result_.server.error;
  } else {
    result_.error = packetError_;
  }
  return result_;
}

}  // namespace

// These names must match the strings compared in Setup and PumpServerToClient. Setup refuses a
// name that is not listed, so a new fault needs an entry here as well as its own code.
const std::vector<std::string>& HandshakeLoopbackFaults() {
  static const std::vector<std::string> faults = {"wrong-roots",        "corrupt-proof",
                                                  "expired-scfg",       "too-many-rejects",
                                                  "forged-nonce-first", "unencrypted-shlo"};
  return faults;
}

// The harness can live on the stack because Run joins its tasks before returning.
base::Result<HandshakeLoopbackResult> RunHandshakeLoopback(const HandshakeLoopbackOptions& o) {
  Harness h(o);
  return h.Run();
}

// Gives a compact form for test expectations: levels 1 and 2 with a closed queue give "1 2
// closed", a closed queue without levels gives "closed", and neither gives "none".
std::string LevelsString(const HandshakeLoopbackSide& s) {
  std::string out;
  for (EncryptionLevel l : s.levels) {
    if (!out.empty()) out += " ";
    out += std::to_string(l);
  }
  if (s.levelsClosed) out += out.empty() ? "closed" : " closed";
  return out.empty() ? "none" : out;
}

}  // namespace quic::handshake
