/*
 * Runs the client handshake against a server scripted by the test, with the two joined by a pipe
 * that plays stream 1. The fixture runs HandleCryptoStream on its own thread, while the test
 * thread acts as both the server and the packet path: it reads hellos, sends rejections, hands
 * over nonces, opens packets and takes announced levels from the queue. Both sides derive keys
 * separately from the same hello, configuration and leaf certificate, so a packet that opens shows
 * that their inputs agree. The order matters: a server hello is accepted only after a packet
 * sealed with the initial keys has opened. The handshake's result may be read only once its thread
 * has been joined.
 */
#include "quic/internal/handshake/crypto_setup_client.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/log_capture.h"
#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/curve25519_kex.h"
#include "quic/internal/crypto/key_derivation.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/reference_process.h"

namespace quic::handshake {
namespace {

using base::Bytes;
using protocol::EncryptionLevel;

// Goes into key derivation on both sides, so client and server must use the same value.
constexpr protocol::ConnectionID kConnID = 0x1122334455667788ULL;

Bytes ClientBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Little-endian, with n at most 8: ClientLE(30, 4) gives 1E 00 00 00.
Bytes ClientLE(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
Bytes Random(size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}
Bytes EncodeClientMsg(const HandshakeMessage& m) {
  Bytes b;
  m.Write(b);
  return b;
}
Bytes ClientCat(const Bytes& a, const Bytes& b) {
  Bytes c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}
Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The test PKI's files, made once per process.
struct Pki {
  // Empty when the PKI could not be made; SetUp checks this before a test body runs.
  std::string dir = crypto::testing::TestPki::Dir();
  Bytes Read(const std::string& name) { return crypto::testing::ReadFile(dir + "/" + name); }
};

// A server played by the test: it reads hellos from its end of stream 1 and answers with
// messages built from the crypto pieces, keeping what it needs to derive the same keys.
class ScriptedServer {
 public:
  // Holds two key pairs: kex_ is published in the configuration and gives the initial keys,
  // ephemeral_ is published in the server hello and gives the forward-secure ones.
  explicit ScriptedServer(std::shared_ptr<CryptoPipeEnd> end) : end_(std::move(end)) {
    Pki pki;
    auto chain = crypto::NewStaticCertChain(ClientCat(pki.Read("leaf_ec.pem"), pki.Read("int.pem")),
                                            pki.Read("leaf_ec.key"));
    EXPECT_TRUE(chain.ok()) << chain.error().Text();
    chain_ = *chain;
    // The leaf certificate is an input to key derivation, so it must be the one the client finds
    // in the chain sent with the rejection.
    leaf_ = *chain_->GetLeafCert("gw.test");
    kex_ = *crypto::NewCurve25519KEX();
    ephemeral_ = *crypto::NewCurve25519KEX();
    // Has to come after kex_ is made, because the configuration contains its public value. The
    // largest expiry keeps the configuration valid unless a test sets another.
    SetExpiry(0xFFFFFFFFFFFFFFFFULL);
  }

  // Rebuilds the whole encoded configuration around the same key pair. Call it before FullREJ: a
  // change after the rejection was sent would leave the server deriving keys from other bytes than
  // the client.
  void SetExpiry(uint64_t expy) {
    HandshakeMessage scfg;
    scfg.Tag = TagSCFG;
    scfg.Data[TagSCID] = Bytes(16, 0x5C);
    scfg.Data[TagKEXS] = ClientBytes("C255");
    scfg.Data[TagAEAD] = ClientBytes("AESG");
    scfg.Data[TagPUBS] = ClientCat(ClientLE(32, 3), Bytes(kex_->PublicKey().begin(), kex_->PublicKey().end()));
    scfg.Data[TagOBIT] = Bytes(8, 0x0B);
    scfg.Data[TagEXPY] = ClientLE(expy, 8);
    scfg_ = EncodeClientMsg(scfg);
  }

  // The next hello as the client wrote it (the codec's form is canonical).
  HandshakeMessage ReadCHLO() {
    // Waits for the client's next message. On failure it returns an empty message and leaves the
    // stored hello and the count as they were.
    base::Result<HandshakeMessage> m = ParseHandshakeMessage(*end_);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    if (!m.ok()) return {};
    EXPECT_EQ(m->Tag, TagCHLO);
    // Kept in encoded form because the proof and the key derivation work on the exact bytes of the
    // hello; one differing byte would give other keys.
    lastCHLO_ = EncodeClientMsg(*m);
    lastCHLOMsg_ = *m;
    ++hellos_;
    return *m;
  }

  // A rejection with the configuration, a token, the chain and a proof over the last hello.
  HandshakeMessage FullREJ() {
    HandshakeMessage rej;
    rej.Tag = TagREJ;
    rej.Data[TagSCFG] = scfg_;
    rej.Data[TagSTK] = ClientBytes("source-address-token");
    // The signature covers the hello read last, so ReadCHLO must come first, and a rejection built
    // for one hello does not prove anything for the next.
    rej.Data[TagPROF] = *chain_->SignServerProof("gw.test", lastCHLO_, scfg_);
    rej.Data[TagCertificateChain] = *chain_->GetCertsCompressed("gw.test", {}, {});
    return rej;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void Send(const HandshakeMessage& m) { ASSERT_FALSE(end_->Write(EncodeClientMsg(m))); }

  // The initial keys for the complete hello just read, as the server side derives them.
  std::shared_ptr<const crypto::AEAD> SecureAEAD(const Bytes& divNonce) {
    // Needs a complete hello, since an incomplete one carries no PUBS. The client's public value
    // with the configuration's private key gives the same secret the client computed the other way
    // round.
    const Bytes& pubs = lastCHLOMsg_.Data.at(TagPUBS);
    Bytes shared = *kex_->CalculateSharedKey(pubs);
    // The first argument selects initial keys and the last the server's side of them, so what this
    // AEAD seals the client can open. The nonce is the only input here that the hello and the
    // configuration do not fix, so each diversification nonce gives its own keys.
    auto a = crypto::DeriveQuicCryptoAESKeys(false, shared, lastCHLOMsg_.Data.at(TagNONC), kConnID,
                                             lastCHLO_, scfg_, leaf_, divNonce,
                                             protocol::PerspectiveServer);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : nullptr;
  }

  // Unlike in the configuration, PUBS is the bare public value with no length in front.
  HandshakeMessage SHLO() {
    HandshakeMessage shlo;
    shlo.Tag = TagSHLO;
    shlo.Data[TagPUBS] = Bytes(ephemeral_->PublicKey().begin(), ephemeral_->PublicKey().end());
    shlo.Data[TagSNO] = sno_;
    // Lists a single version, which passes when no negotiation took place but not against the two
    // versions of the downgrade case.
    shlo.Data[TagVER] = Concat({ClientLE(protocol::VersionNumberToTag(protocol::Version39), 4)});
    shlo.Data[TagICSL] = ClientLE(30, 4);
    return shlo;
  }

  // Differs from the initial keys in three inputs: the secret comes from the ephemeral pair, the
  // nonce is the client's followed by the server's, and there is no diversification nonce. It
  // still uses the last hello read, which must be the complete one.
  std::shared_ptr<const crypto::AEAD> ForwardSecureAEAD() {
    Bytes shared = *ephemeral_->CalculateSharedKey(lastCHLOMsg_.Data.at(TagPUBS));
    auto a = crypto::DeriveQuicCryptoAESKeys(true, shared, ClientCat(lastCHLOMsg_.Data.at(TagNONC), sno_),
                                             kConnID, lastCHLO_, scfg_, leaf_, {},
                                             protocol::PerspectiveServer);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : nullptr;
  }

  int hellos() const { return hellos_; }
  CryptoPipeEnd& end() { return *end_; }

 private:
  std::shared_ptr<CryptoPipeEnd> end_;
  std::shared_ptr<const crypto::CertChain> chain_;
  Bytes leaf_, scfg_, lastCHLO_;
  HandshakeMessage lastCHLOMsg_;
  std::shared_ptr<const crypto::KeyExchange> kex_, ephemeral_;
  // Fixed for the life of the server, so a repeated SHLO() is identical and ForwardSecureAEAD uses
  // the nonce the client was sent.
  Bytes sno_ = ClientBytes("shlo-server-nonce");
  int hellos_ = 0;
};

// The packet number and the associated data "header" must be the same when the packet is opened;
// OpenPacket passes the same text.
Bytes SealWith(const crypto::Sealer& s, const Bytes& plain, protocol::PacketNumber pn) {
  return crypto::SealToBytes(s, plain, pn, ClientBytes("header"));
}

class CryptoSetupClientTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_FALSE(Pki().dir.empty()) << "openssl could not make the PKI"; }

  // Builds a new pipe, server and client and starts the handshake. skip_verify_, cache_dir_,
  // params_ and levels_ are read here, so a test must set them beforehand.
  void Start(const std::string& root = "ca.der", std::vector<protocol::VersionNumber> neg = {},
             bool disable = false) {
    auto [c, s] = MakeCryptoStreamPipe();
    client_end_ = c;
    server_ = std::make_unique<ScriptedServer>(s);
    auto tls = std::make_shared<crypto::TLSConfig>();
    tls->RootCAs = std::vector<Bytes>{Pki().Read(root)};
    tls->InsecureSkipVerify = skip_verify_;
    // Takes the real time once, so the certificates are checked against the present, and then
    // stands still, which lets a test place an expiry exactly one second in the past.
    clock_.SetWall(base::SystemClock().WallNow());
    CryptoSetupClientOptions o;
    // A borrowed pointer: clock_ is declared before cs_, so it is destroyed after it.
    o.clock = &clock_;
    o.cacheDir = cache_dir_;
    auto cs = NewCryptoSetupClient("gw.test", kConnID, protocol::Version39, c, tls,
                                   NewConnectionParamatersManager(ConnectionParametersOptions{}),
                                   levels_, params_, std::move(neg), o);
    ASSERT_TRUE(cs.ok());
    cs_ = std::move(cs).value();
    // Done before the thread starts, so that the first hello already reflects it.
    if (disable) cs_->DisableCrypto();
    // Assigning to a std::thread that is still joinable terminates the program, so a test that
    // calls Start again must call Finish first.
    task_ = std::thread([this] { result_ = cs_->HandleCryptoStream(); });
  }

  // Waits for the handshake to end; its reader task has stopped by then.
  base::Error Finish() {
    // The check allows a second call, as when TearDown follows a test that has already finished,
    // and a call with no handshake started. The join also makes result_ readable, since the thread
    // writes it without a lock. The handshake keeps serving the stream, so it must have failed or
    // been cut off, or this waits forever.
    if (task_.joinable()) task_.join();
    return result_;
  }

  // Runs the handshake up to the complete hello and hands over the nonce of a packet that is
  // about to be opened; returns the server's initial keys.
  std::shared_ptr<const crypto::AEAD> ToCompleteHello(const Bytes& divNonce) {
    // The first hello lacks the configuration; the full rejection supplies it, so the second one
    // can carry the client's public value.
    server_->ReadCHLO();
    server_->Send(server_->FullREJ());
    HandshakeMessage chlo2 = server_->ReadCHLO();
    EXPECT_TRUE(chlo2.Data.count(TagPUBS));
    // The token has to come back exactly as the server issued it.
    EXPECT_EQ(chlo2.Data.at(TagSTK), ClientBytes("source-address-token"));
    auto secure = server_->SecureAEAD(divNonce);
    cs_->SetDiversificationNonce(divNonce);
    return secure;
  }

  // As above, then opens a packet sealed with the initial keys, which makes them the client's.
  std::shared_ptr<const crypto::AEAD> ToSecure(const Bytes& divNonce) {
    auto secure = ToCompleteHello(divNonce);
    // Number 99 keeps this packet apart from number 1, which tests go on to seal with the same
    // keys.
    Bytes p = SealWith(*secure, ClientBytes("first initial-key packet"), 99);
    EXPECT_EQ(OpenPacket(p, 99).level, protocol::EncryptionSecure);
    // Takes the announcement off the queue, so the next level a test receives is the one that
    // follows the server hello.
    EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
    return secure;
  }

  OpenResult OpenPacket(Bytes& packet, protocol::PacketNumber pn) {
    // The buffer is reused by each call and is as long as the sealed packet, which leaves room to
    // spare because sealing adds bytes to the plaintext.
    buf_.resize(packet.size());
    return cs_->Open(buf_, packet, pn, ClientBytes("header"));
  }

  void TearDown() override {
    // The handshake thread may still be waiting for a message; breaking the stream makes it
    // return, without which the join would hang. The pointer is null in a test that never called
    // Start.
    if (client_end_) client_end_->Break(base::Error::New("test over"));
    Finish();
  }

  base::ManualClock clock_;
  TransportParameters params_;
  std::string cache_dir_;
  bool skip_verify_ = false;
  // Room for two suffices: one entry for the initial keys and one for the final level, after which
  // the queue is closed. A further handshake therefore needs a new queue.
  std::shared_ptr<AEADChangedChan> levels_ = std::make_shared<AEADChangedChan>(2);
  std::shared_ptr<CryptoPipeEnd> client_end_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<CryptoSetup> cs_;
  std::thread task_;
  base::Error result_;
  Bytes buf_;
};

// Follows one connection through its three levels, checking at each step which packets open, which
// level seals and what has been announced.
TEST_F(CryptoSetupClientTest, FullHandshakeReachesForwardSecure) {
  Start();
  EXPECT_EQ(cs_->GetSealer().level, protocol::EncryptionUnencrypted);
  Bytes div = Random(32);
  auto secure = ToCompleteHello(div);
  // Keys made from a nonce count only once a packet opened with them; until then nothing is
  // announced, sealing stays unencrypted and unencrypted packets still open.
  EXPECT_EQ(cs_->GetSealer().level, protocol::EncryptionUnencrypted);
  EXPECT_EQ(levels_->Size(), 0u);
  Bytes plain = SealWith(*cs_->GetSealerForCryptoStream().sealer, ClientBytes("hello"), 1);
  EXPECT_EQ(cs_->GetSealerForCryptoStream().level, protocol::EncryptionUnencrypted);
  // Made from the server's perspective, because the client opens what a server sealed.
  auto null_server = crypto::NewNullAEAD(protocol::PerspectiveServer, protocol::Version39);
  Bytes unenc = SealWith(*null_server, ClientBytes("plain"), 2);
  EXPECT_EQ(OpenPacket(unenc, 2).level, protocol::EncryptionUnencrypted);

  // The first packet to open with the initial keys is what raises the level; the nonce alone did
  // not.
  Bytes p = SealWith(*secure, ClientBytes("secure payload"), 3);
  OpenResult r = OpenPacket(p, 3);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.level, protocol::EncryptionSecure);
  EXPECT_EQ(Bytes(r.plaintext.begin(), r.plaintext.end()), ClientBytes("secure payload"));
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  EXPECT_EQ(cs_->GetSealer().level, protocol::EncryptionSecure);
  // Afterwards they are refused.
  unenc = SealWith(*null_server, ClientBytes("plain"), 4);
  EXPECT_TRUE(OpenPacket(unenc, 4).error);

  // Accepted only because the level is now secure; the same message sent earlier ends the
  // handshake, as two cases of FailuresEndWithTheirErrors show.
  server_->Send(server_->SHLO());
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
  // The queue is closed after the last level, so Recv returns nothing instead of waiting.
  EXPECT_EQ(levels_->Recv(), std::nullopt);
  EXPECT_TRUE(levels_->IsClosed());
  EXPECT_EQ(server_->hellos(), 2);

  // Derived on the server's side and then used both ways: it opens what the client seals and seals
  // what the client opens, which proves the keys of both directions.
  auto fs = server_->ForwardSecureAEAD();
  SealerAtLevel s = cs_->GetSealer();
  EXPECT_EQ(s.level, protocol::EncryptionForwardSecure);
  Bytes up = SealWith(*s.sealer, ClientBytes("to server"), 5);
  auto opened = crypto::OpenToBytes(*fs, up, 5, ClientBytes("header"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, ClientBytes("to server"));
  Bytes down = SealWith(*fs, ClientBytes("to client"), 6);
  r = OpenPacket(down, 6);
  EXPECT_EQ(r.level, protocol::EncryptionForwardSecure);
  // The initial keys no longer open anything.
  Bytes old = SealWith(*secure, ClientBytes("late"), 7);
  EXPECT_TRUE(OpenPacket(old, 7).error);

  // Resending at the level first used.
  EXPECT_TRUE(cs_->GetSealerWithEncryptionLevel(protocol::EncryptionSecure).ok());
  EXPECT_TRUE(cs_->GetSealerWithEncryptionLevel(protocol::EncryptionForwardSecure).ok());
  // The level without encryption can be asked for only when encryption was switched off, and a
  // number that is no level has its own error.
  EXPECT_EQ(cs_->GetSealerWithEncryptionLevel(protocol::EncryptionDisabled).error().Text(),
            "CryptoSetupClient: no disableAEAD");
  EXPECT_EQ(cs_->GetSealerWithEncryptionLevel(7).error().Text(),
            "CryptoSetupClient: no encryption level specified");

  // A repeated server hello changes nothing and sends nothing on the closed queue; a rejection
  // after completion causes no hello.
  server_->Send(server_->SHLO());
  HandshakeMessage rej;
  rej.Tag = TagREJ;
  rej.Data[TagSTK] = ClientBytes("another token");
  server_->Send(rej);
  // The handshake keeps serving stream 1 until it ends.
  server_->end().CloseWrite();
  base::Error e = Finish();
  EXPECT_EQ(e.Code(), qerr::HandshakeFailed);
  EXPECT_EQ(e.Detail(), "EOF");
  EXPECT_EQ(cs_->GetSealer().level, protocol::EncryptionForwardSecure);
  // Closing the client's direction lets the next read end with EOF; an unexpected third hello
  // would be read first.
  client_end_->CloseWrite();
  EXPECT_TRUE(ParseHandshakeMessage(server_->end()).error().IsEOF());  // no further hello
}

TEST_F(CryptoSetupClientTest, DisabledEncryptionAnnouncesLevelFour) {
  // Must exist before Start, which calls DisableCrypto and so triggers the warning.
  base::LogCapture log(base::LogLevel::kWarning);
  Start("ca.der", {}, /*disable=*/true);
  EXPECT_FALSE(log.Messages().empty());  // switching encryption off is announced
  Bytes div = Random(32);
  HandshakeMessage chlo1 = server_->ReadCHLO();
  EXPECT_EQ(chlo1.Data.at(TagNENC), ClientBytes("client"));
  server_->Send(server_->FullREJ());
  server_->ReadCHLO();
  // The initial keys are still used when encryption is switched off; only the level after the
  // server hello changes.
  auto secure = server_->SecureAEAD(div);
  cs_->SetDiversificationNonce(div);
  Bytes p = SealWith(*secure, ClientBytes("x"), 1);
  ASSERT_EQ(OpenPacket(p, 1).level, protocol::EncryptionSecure);
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  server_->Send(server_->SHLO());
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionDisabled));
  EXPECT_EQ(levels_->Recv(), std::nullopt);
  SealerAtLevel s = cs_->GetSealer();
  EXPECT_EQ(s.level, protocol::EncryptionDisabled);
  Bytes sealed = SealWith(*s.sealer, ClientBytes("clear"), 2);
  // At this level the payload travels as it is, followed by four FF bytes: 5 bytes of text become
  // 9.
  EXPECT_EQ(sealed, ClientCat(ClientBytes("clear"), Bytes(4, 0xFF)));
  EXPECT_EQ(OpenPacket(sealed, 2).level, protocol::EncryptionDisabled);
  // The same packet with one bit of the trailer changed, FE for FF, is refused.
  Bytes bad = ClientCat(ClientBytes("clear"), Bytes{0xFF, 0xFF, 0xFF, 0xFE});
  EXPECT_TRUE(OpenPacket(bad, 3).error);
}

// Without chain checking (no server name configured) any chain passes, with a warning.
TEST_F(CryptoSetupClientTest, SkippedChainCheckWarns) {
  base::LogCapture log(base::LogLevel::kWarning);
  skip_verify_ = true;
  // The same roots make the "wrong roots" case end with ProofInvalid; skip_verify_, set before
  // Start, is the only difference.
  Start("other_ca.der");
  ToSecure(Random(32));
  EXPECT_FALSE(log.Messages().empty());
}

// Hands the same nonce over twice before a packet has opened and once more afterwards; neither
// repeat may disturb the keys or the handshake.
TEST_F(CryptoSetupClientTest, SameNonceTwiceIsAccepted) {
  Start();
  Bytes div = Random(32);
  server_->ReadCHLO();
  server_->Send(server_->FullREJ());
  server_->ReadCHLO();
  auto secure = server_->SecureAEAD(div);
  cs_->SetDiversificationNonce(div);
  cs_->SetDiversificationNonce(div);
  Bytes p = SealWith(*secure, ClientBytes("x"), 1);
  EXPECT_EQ(OpenPacket(p, 1).level, protocol::EncryptionSecure);
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  cs_->SetDiversificationNonce(div);
  p = SealWith(*secure, ClientBytes("y"), 2);
  EXPECT_EQ(OpenPacket(p, 2).level, protocol::EncryptionSecure);
  server_->Send(server_->SHLO());
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
}

// Nonces travel in clear text, so anyone who knows the connection ID can send one. Forged
// ones, before or after the server's, neither end the handshake nor replace its keys.
TEST_F(CryptoSetupClientTest, ForgedNoncesChangeNothing) {
  Start();
  const Bytes forged = Random(32), genuine = Random(32);
  // Keys from the forged nonce; the forger itself cannot seal with any keys of this handshake.
  auto forgedKeys = ToCompleteHello(forged);
  Bytes junk = Random(60);
  // Random bytes do not open, so the forged candidate is not confirmed and the genuine nonce can
  // still take its place.
  EXPECT_TRUE(OpenPacket(junk, 1).error);
  auto genuineKeys = server_->SecureAEAD(genuine);
  EXPECT_EQ(levels_->Size(), 0u);
  cs_->SetDiversificationNonce(genuine);
  Bytes p = SealWith(*genuineKeys, ClientBytes("from the server"), 2);
  OpenResult r = OpenPacket(p, 2);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.level, protocol::EncryptionSecure);
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  // A later forged nonce, of any length, leaves the kept keys in place.
  cs_->SetDiversificationNonce(Bytes(31, 1));
  p = SealWith(*genuineKeys, ClientBytes("still the server"), 3);
  EXPECT_EQ(OpenPacket(p, 3).level, protocol::EncryptionSecure);
  // These keys differ from the kept ones in the nonce alone. Once a genuine packet has opened, a
  // packet sealed with them must fail.
  p = SealWith(*forgedKeys, ClientBytes("wrong keys"), 4);
  EXPECT_TRUE(OpenPacket(p, 4).error);
  server_->Send(server_->SHLO());
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
  EXPECT_EQ(server_->hellos(), 2);
}

// The packet path hands nonces over without waiting, even when the handshake task is busy
// or not running at all, and different ones do not end the handshake.
TEST_F(CryptoSetupClientTest, NonceHandOverNeverWaits) {
  auto [c, s] = MakeCryptoStreamPipe();
  auto cs = NewCryptoSetupClient("gw.test", kConnID, protocol::Version39, c, nullptr, nullptr,
                                 levels_, params_, {});
  ASSERT_TRUE(cs.ok());
  // No handshake thread exists yet, so a hand-over that waited for a reader would hang here.
  for (int i = 0; i < 100; ++i) (*cs)->SetDiversificationNonce(Bytes(32, 1));
  (*cs)->SetDiversificationNonce(Bytes(32, 2));
  std::thread hs([&] { result_ = (*cs)->HandleCryptoStream(); });
  EXPECT_TRUE(ParseHandshakeMessage(*s).ok());  // the first hello
  // Ends the handshake so that the join returns. The error expected afterwards comes from the
  // broken stream, not from the two differing nonces.
  c->Break(base::Error::New("test over"));
  hs.join();
  EXPECT_EQ(result_.Code(), qerr::HandshakeFailed) << result_.Text();
}

TEST_F(CryptoSetupClientTest, RejectionWithoutProofDerivesNoKeys) {
  Start();
  server_->ReadCHLO();
  HandshakeMessage rej = server_->FullREJ();
  // The chain and the configuration stay in the rejection, so only the signature that ties them to
  // this hello is absent.
  rej.Data.erase(TagPROF);
  server_->Send(rej);
  HandshakeMessage chlo2 = server_->ReadCHLO();
  // The configuration and chain are known, so the hello is complete, but nothing is verified.
  EXPECT_TRUE(chlo2.Data.count(TagPUBS));
  const Bytes div = Random(32);
  auto secure = server_->SecureAEAD(div);
  cs_->SetDiversificationNonce(div);
  Bytes p = SealWith(*secure, ClientBytes("x"), 1);
  // The server can derive the keys, but the client made none without a proof: the packet is
  // refused and no level is announced.
  EXPECT_TRUE(OpenPacket(p, 1).error);
  EXPECT_EQ(levels_->Size(), 0u);
}

// The optional cache: written after a successful server hello, owner-only; a later
// connection starts with a complete hello, but only when the cached chain still verifies.
TEST_F(CryptoSetupClientTest, HandshakeCacheIsWrittenAndReusedOnlyWhenTheChainVerifies) {
  // The process ID keeps test runs going on at the same time out of each other's directory, and
  // removing it first makes sure no old cache is picked up.
  cache_dir_ = ::testing::TempDir() + "/hsclient-cache-" + std::to_string(::getpid());
  std::filesystem::remove_all(cache_dir_);
  std::filesystem::create_directories(cache_dir_);
  params_.CacheHandshake = true;
  Start();
  auto secure = ToSecure(Random(32));
  Bytes p = SealWith(*secure, ClientBytes("x"), 1);
  ASSERT_EQ(OpenPacket(p, 1).level, protocol::EncryptionSecure);
  server_->Send(server_->SHLO());
  EXPECT_EQ(levels_->Recv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
  // The handshake is brought to its end before the files are examined, so nothing is still being
  // written.
  server_->end().CloseWrite();
  Finish();
  for (const char* prefix : {"cache_sni_", "cache_stk_", "cache_cert_", "cache_scfg_"}) {
    struct stat st {};
    std::string path = cache_dir_ + "/" + prefix + "gw.test";
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks out the file type and compares the permission bits: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  client_end_->Break(base::Error::New("next"));

  struct Case {
    std::string root;
    bool complete;
  } cases[] = {{"ca.der", true}, {"other_ca.der", false}};
  // Each Start makes a server with new keys, so the cached configuration is not this server's. The
  // test therefore looks at the first hello only and then breaks the stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    levels_ = std::make_shared<AEADChangedChan>(2);
    Start(c.root);
    HandshakeMessage chlo = server_->ReadCHLO();
    // The server's configuration ID and the client's public value appear together, and only when
    // the cached chain verifies against the given roots.
    EXPECT_EQ(chlo.Data.count(TagSCID) == 1, c.complete);
    EXPECT_EQ(chlo.Data.count(TagPUBS) == 1, c.complete);
    // The token is sent in both cases, since it does not depend on the chain.
    EXPECT_EQ(chlo.Data.at(TagSTK), ClientBytes("source-address-token"));
    client_end_->Break(base::Error::New("next"));
    Finish();
  }
  std::filesystem::remove_all(cache_dir_);
}

// Each failure ends the handshake with its own error.
TEST_F(CryptoSetupClientTest, FailuresEndWithTheirErrors) {
  struct Case {
    const char* name;
    std::string root = "ca.der";
    std::vector<protocol::VersionNumber> negotiated;
    std::function<void(CryptoSetupClientTest&)> script;
    // Decides what is compared: kCode the code alone, kQuic the code and detail, kPlain the whole
    // text.
    base::ErrorKind kind;
    qerr::ErrorCode code;
    std::string detail;  // for QuicErrors; the whole text for plain errors
  };
  auto fullREJ = [](CryptoSetupClientTest& t) {
    t.server_->ReadCHLO();
    t.server_->Send(t.server_->FullREJ());
  };
  // Returns a script that brings the connection to the secure level and then sends an edited
  // server hello, so the failure comes from the edit and not from the level check. The edit is
  // captured by value because the script runs after this call has returned.
  auto toSecureThenSHLO = [](std::function<void(HandshakeMessage&)> edit) {
    return [edit](CryptoSetupClientTest& t) {
      Bytes div = Random(32);
      auto secure = t.ToSecure(div);
      Bytes p = SealWith(*secure, ClientBytes("x"), 1);
      EXPECT_EQ(t.OpenPacket(p, 1).level, protocol::EncryptionSecure);
      HandshakeMessage shlo = t.server_->SHLO();
      edit(shlo);
      t.server_->Send(shlo);
    };
  };
  Case cases[] = {
      {"wrong roots", "other_ca.der", {}, fullREJ, base::ErrorKind::kCode, qerr::ProofInvalid, ""},
      {"corrupted proof",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         HandshakeMessage rej = t.server_->FullREJ();
         // One flipped bit leaves the proof present and its length unchanged, so it is the
         // signature check that has to catch it.
         rej.Data[TagPROF][10] ^= 0x01;
         t.server_->Send(rej);
       },
       base::ErrorKind::kCode,
       qerr::ProofInvalid,
       ""},
      {"expired configuration",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         // With the clock at 1000.5 seconds the expiry becomes 999, already past. It is set before
         // FullREJ, which signs and sends the configuration.
         t.server_->SetExpiry(static_cast<uint64_t>(t.clock_.WallNow().UnixSeconds()) - 1);
         t.server_->ReadCHLO();
         t.server_->Send(t.server_->FullREJ());
       },
       base::ErrorKind::kCode,
       qerr::CryptoServerConfigExpired,
       ""},
      {"more than three rejects",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         // A token alone never gives the client a configuration, so its hellos stay incomplete and
         // the exchange would go round without end.
         HandshakeMessage rej;
         rej.Tag = TagREJ;
         rej.Data[TagSTK] = ClientBytes("token");
         // Three rejections are enough: the third would call for a fourth hello, and the handshake
         // ends instead of writing it.
         for (int i = 0; i < 3; ++i) {
           t.server_->ReadCHLO();
           t.server_->Send(rej);
         }
       },
       base::ErrorKind::kQuic,
       qerr::CryptoTooManyRejects,
       "More than 3 rejects"},
      {"unencrypted server hello",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         t.server_->Send(t.server_->SHLO());
       },
       base::ErrorKind::kQuic,
       qerr::CryptoEncryptionLevelIncorrect,
       "unencrypted SHLO message"},
      {"unencrypted server hello with initial keys",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         // The initial keys have been derived here, but no packet has opened with them, so the
         // level is still unencrypted and the error is the same as in the case before.
         t.ToCompleteHello(Random(32));
         t.server_->Send(t.server_->SHLO());
       },
       base::ErrorKind::kQuic,
       qerr::CryptoEncryptionLevelIncorrect,
       "unencrypted SHLO message"},
      {"server hello without PUBS",
       "ca.der",
       {},
       toSecureThenSHLO([](HandshakeMessage& m) { m.Data.erase(TagPUBS); }),
       base::ErrorKind::kQuic,
       qerr::CryptoMessageParameterNotFound,
       "PUBS"},
      {"server hello without VER",
       "ca.der",
       {},
       toSecureThenSHLO([](HandshakeMessage& m) { m.Data.erase(TagVER); }),
       base::ErrorKind::kQuic,
       qerr::InvalidCryptoMessageParameter,
       "server hello missing version list"},
      {"downgrade",
       "ca.der",
       {protocol::Version39, protocol::Version38},
       toSecureThenSHLO([](HandshakeMessage&) {}),
       base::ErrorKind::kQuic,
       qerr::VersionNegotiationMismatch,
       "Downgrade attack detected"},
      {"parameters refused",
       "ca.der",
       {},
       toSecureThenSHLO([](HandshakeMessage& m) { m.Data[TagICSL] = Bytes{1}; }),
       base::ErrorKind::kCode,
       qerr::InvalidCryptoMessageParameter,
       ""},
      {"unknown message",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         HandshakeMessage m;
         m.Tag = MakeTag("XXXX");
         t.server_->Send(m);
       },
       base::ErrorKind::kCode,
       qerr::InvalidCryptoMessageType,
       ""},
      {"unreadable chain",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         HandshakeMessage rej = t.server_->FullREJ();
         // Three bytes that do not form a compressed chain; the proof beside them is intact.
         rej.Data[TagCertificateChain] = Bytes{1, 2, 3};
         t.server_->Send(rej);
       },
       base::ErrorKind::kQuic,
       qerr::InvalidCryptoMessageParameter,
       "Certificate data invalid"},
      {"malformed configuration",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         HandshakeMessage rej = t.server_->FullREJ();
         // A well-formed message with the wrong tag, so the failure comes from the configuration
         // parser, whose plain error reaches the caller unwrapped.
         HandshakeMessage bad;
         bad.Tag = TagCHLO;
         rej.Data[TagSCFG] = EncodeClientMsg(bad);
         t.server_->Send(rej);
       },
       base::ErrorKind::kPlain,
       0,
       "ServerConfig must have TagSCFG"},
      {"stream fails",
       "ca.der",
       {},
       [](CryptoSetupClientTest& t) {
         t.server_->ReadCHLO();
         // Breaking the stream from the server's end fails the client's pending read, and the text
         // of that error becomes the detail.
         t.server_->end().Break(base::Error::New("connection reset"));
       },
       base::ErrorKind::kQuic,
       qerr::HandshakeFailed,
       "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    levels_ = std::make_shared<AEADChangedChan>(2);
    Start(c.root, c.negotiated);
    c.script(*this);
    // Nothing breaks the stream before this point, so the script itself must make the handshake
    // fail; otherwise this call would not return.
    base::Error e = Finish();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Kind(), c.kind) << e.Text();
    if (c.kind == base::ErrorKind::kPlain) {
      EXPECT_EQ(e.Text(), c.detail);
    } else {
      EXPECT_EQ(e.Code(), c.code) << e.Text();
      if (c.kind == base::ErrorKind::kQuic) {
        EXPECT_EQ(e.Detail(), c.detail);
      }
    }
    // A refused chain and a refused signature share this code, so callers can tell them apart only
    // by the wrapped cause.
    if (c.code == qerr::ProofInvalid) {
      // Still the bare code's text; why the check failed rides along as the cause.
      EXPECT_EQ(e.Text(), qerr::CodeError(qerr::ProofInvalid).Text());
      ASSERT_TRUE(e.Unwrap());
      EXPECT_FALSE(e.Unwrap().Text().empty());
      if (std::string(c.name) == "corrupted proof") {
        EXPECT_EQ(e.Unwrap().Text(), "Server proof verification failed");
      }
    }
    if (std::string(c.name) == "more than three rejects") {
      // The fourth hello was never written.
      client_end_->CloseWrite();
      // With the client's direction closed, a fourth hello would be read here before the end of
      // the stream.
      EXPECT_TRUE(ParseHandshakeMessage(server_->end()).error().IsEOF());
      EXPECT_EQ(server_->hellos(), 3);
    }
    client_end_->Break(base::Error::New("next case"));
  }
}

}  // namespace
}  // namespace quic::handshake
