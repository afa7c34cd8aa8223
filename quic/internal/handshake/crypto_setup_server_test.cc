/*
 * Plays the client against a real server setup over an in-memory pipe, with the server's handshake
 * loop on its own task. The fixture builds a test certificate chain, a configuration and a client
 * key, then makes a server that a test may replace with MakeServer. A test calls Start, exchanges
 * messages with Send and Receive, and calls Finish, which joins the task before the result is
 * read. The cases cover the full exchange with keys derived independently on the client side,
 * disabled encryption, token acceptance, malformed hellos and streams, and the sealers before any
 * keys exist.
 */
#include "quic/internal/handshake/crypto_setup_server.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/internal/crypto/fnv.h"
#include "quic/test_tools/handshake_test_util.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

using base::Bytes;
using protocol::EncryptionLevel;

// Both sides feed this ID into the key derivation, so the client's derivations below must use the
// same one.
constexpr protocol::ConnectionID kServerConnID = 0x1122334455667788ULL;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The n lowest bytes of v, lowest first, which is how the server reads "VER" and "XLCT".
// Le(0x0201, 2) gives 01 02.
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// One server setup on one end of a pipe; the test plays the client on the other end.
class ServerFixture : public ::testing::Test {
 protected:
  // The order matters: MakeServer comes last because Params reads scfg_, which in turn needs the
  // chain.
  void SetUp() override {
    REQUIRE_PROGRAM("openssl");
    chain_ = testing::TestServerChain();
    ASSERT_TRUE(chain_) << "openssl could not make the test PKI";
    ServerConfigOptions o;
    // Eight distinct bytes, the length handleCHLO demands. FullHello copies them into the client
    // nonce.
    o.Obit = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    auto scfg = NewServerConfig(chain_, o);
    ASSERT_TRUE(scfg.ok());
    scfg_ = *scfg;
    auto leaf = chain_->GetLeafCert("gw.test");
    ASSERT_TRUE(leaf.ok());
    leaf_ = *leaf;
    auto kex = crypto::NewCurve25519KEX();
    ASSERT_TRUE(kex.ok());
    client_kex_ = *kex;
    MakeServer(nullptr);
  }

  // Replaces the server together with its pipe, parameters and level queue. A task started on the
  // old server must have been joined with Finish, since the old server points to the parameters
  // manager that is replaced here.
  void MakeServer(AcceptSTKCallback accept, const char* remote = "127.0.0.1") {
    auto server = NewCryptoSetup(Params(std::move(accept), remote));
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
  }

  // Leaves the client's end of a new pipe in client_end_ and returns the server's end within the
  // parameters, so tests can change a field before they build a server.
  CryptoSetupServerParams Params(AcceptSTKCallback accept, const char* remote) {
    auto [c, s] = MakeCryptoStreamPipe();
    client_end_ = c;
    ConnectionParametersOptions po;
    po.perspective = protocol::PerspectiveServer;
    params_ = NewConnectionParamatersManager(po);
    // Two slots, for the initial and the final level; the server's sends do not wait for a reader.
    levels_ = std::make_shared<base::Chan<EncryptionLevel>>(2);
    CryptoSetupServerParams p;
    p.connID = kServerConnID;
    p.remoteAddr = {*base::net::IP::Parse(remote), 4433, ""};
    // Made once and kept across servers, so a token issued by one setup can be presented to the
    // next.
    if (!stk_) stk_ = *NewStkSource();
    p.stkSource = stk_;
    p.version = protocol::Version39;
    // The order is visible to the client: it is the order of the tags in "VER" of the server
    // hello.
    p.supportedVersions = {protocol::Version39, protocol::Version38};
    p.scfg = scfg_;
    p.cryptoStream = s;
    p.connectionParameters = params_.get();
    p.aeadChanged = levels_;
    p.ephemeralKeys = std::make_shared<EphemeralKeyCache>(clock_);
    p.clock = &clock_;
    p.acceptSTK = std::move(accept);
    return p;
  }

  void Start() {
    task_ = base::Spawn("hs-server", [this] { result_ = server_->HandleCryptoStream(); });
  }
  // result_ is written on the task without a lock, so it may be read only after the join.
  base::Error Finish() {
    task_.Join();
    return result_;
  }

  // A hello without a token, "SCID" or "PUBS", which the server can only reject.
  TagMap BaseHello() {
    TagMap m;
    m[TagSNI] = Text("gw.test");
    m[TagVER] = Le(protocol::VersionNumberToTag(protocol::Version39), 4);
    // The padding alone exceeds the 1024 bytes the server asks of an inchoate hello. Erasing it is
    // how the "too small" case is made.
    m[TagPAD] = Bytes(1100, 0);
    return m;
  }

  // The hello a client sends once it knows the configuration and holds a token.
  TagMap FullHello(const Bytes& stk) {
    TagMap m = BaseHello();
    m[TagSTK] = stk;
    m[TagSCID] = scfg_->ID();
    m[TagXLCT] = Le(crypto::HashCert(leaf_), 8);
    auto pub = client_kex_->PublicKey();
    m[TagPUBS] = Bytes(pub.begin(), pub.end());
    // Layout of the 32 bytes: 5f 00 00 00, then the eight configuration bytes 01 to 08 at offsets
    // 4 to 11, then 20 bytes of ab. The server compares only the middle part.
    Bytes nonc(32, 0xab);
    nonc[0] = 0x5f;
    nonc[1] = nonc[2] = nonc[3] = 0;
    std::copy(scfg_->Obit().begin(), scfg_->Obit().end(), nonc.begin() + 4);
    m[TagNONC] = nonc;
    m[TagAEAD] = Text("AESG");
    m[TagKEXS] = Text("C255");
    return m;
  }

  // Returns the exact bytes written, because the proof and the keys cover the serialized hello and
  // the client side needs the same input.
  Bytes Send(Tag tag, const TagMap& m) {
    HandshakeMessage msg;
    msg.Tag = tag;
    msg.Data = m;
    Bytes b;
    msg.Write(b);
    EXPECT_TRUE(client_end_->Write(b).ok());
    return b;
  }

  // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain ASSERT.
  // After a parse failure the caller gets an empty message, and its own tag check fails too.
  HandshakeMessage Receive() {
    auto m = ParseHandshakeMessage(*client_end_);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : HandshakeMessage{};
  }

  // Runs two rejections and returns the token of the second.
  Bytes TwoRejections() {
    Send(TagCHLO, BaseHello());
    HandshakeMessage rej1 = Receive();
    EXPECT_EQ(rej1.Tag, TagREJ);
    EXPECT_FALSE(rej1.Data.count(TagPROF));
    // This hello carries a good token and the right "SCID" but no "PUBS", so it is still inchoate
    // and draws a second rejection.
    TagMap m = BaseHello();
    m[TagSTK] = rej1.Data[TagSTK];
    m[TagSCID] = scfg_->ID();
    Send(TagCHLO, m);
    HandshakeMessage rej2 = Receive();
    EXPECT_EQ(rej2.Tag, TagREJ);
    return rej2.Data[TagSTK];
  }

  // Time moves only when a test sets it, so the age of a token is under the test's control.
  base::ManualClock clock_;
  std::shared_ptr<const StkSource> stk_;
  std::shared_ptr<const crypto::CertChain> chain_;
  std::shared_ptr<const ServerConfig> scfg_;
  Bytes leaf_;
  std::shared_ptr<const crypto::KeyExchange> client_kex_;
  std::shared_ptr<CryptoPipeEnd> client_end_;
  std::unique_ptr<ConnectionParametersManager> params_;
  std::shared_ptr<base::Chan<EncryptionLevel>> levels_;
  std::unique_ptr<CryptoSetupServer> server_;
  // Declared after server_, which its function uses, so it is destroyed before the server.
  base::Task task_;
  base::Error result_;
};

TEST_F(ServerFixture, RefusesToStartWithoutTheSharedEphemeralKeys) {
  // Params replaces the parameters manager that the fixture's server points to, so that server
  // goes first.
  server_.reset();
  CryptoSetupServerParams p = Params(nullptr, "127.0.0.1");
  p.ephemeralKeys = nullptr;
  auto server = NewCryptoSetup(std::move(p));
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Text(), "CryptoSetupServer: missing ephemeral key cache");
}

// The whole exchange: a rejection without proof, one with proof, then the server hello. The test
// then derives both key sets as a client would and checks sealing, opening and the order of levels
// against them.
TEST_F(ServerFixture, RejectionsThenServerHelloWithMatchingKeys) {
  Start();
  Send(TagCHLO, BaseHello());
  HandshakeMessage rej1 = Receive();
  ASSERT_EQ(rej1.Tag, TagREJ);
  EXPECT_EQ(rej1.Data[TagSCFG], scfg_->Get());
  EXPECT_EQ(rej1.Data[TagSVID], Text("fennix"));
  EXPECT_FALSE(rej1.Data.count(TagSNO));  // the client salts its initial keys with any SNO
  EXPECT_FALSE(rej1.Data.count(TagPROF));
  EXPECT_FALSE(rej1.Data.count(TagCertificateChain));

  TagMap h2 = BaseHello();
  h2[TagSTK] = rej1.Data[TagSTK];
  h2[TagSCID] = scfg_->ID();
  // Kept because the proof in the next rejection is made over these bytes.
  Bytes chlo2 = Send(TagCHLO, h2);
  HandshakeMessage rej2 = Receive();
  ASSERT_EQ(rej2.Tag, TagREJ);
  ASSERT_TRUE(rej2.Data.count(TagPROF));
  ASSERT_TRUE(rej2.Data.count(TagCertificateChain));
  // The proof verifies with the leaf over the second hello, as a client checks it.
  auto mgr = crypto::NewCertManager(nullptr);
  ASSERT_FALSE(mgr->SetData(rej2.Data[TagCertificateChain]));
  EXPECT_EQ(mgr->GetLeafCert(), leaf_);
  EXPECT_TRUE(mgr->VerifyServerProof(rej2.Data[TagPROF], chlo2, scfg_->Get()));

  TagMap h3 = FullHello(rej2.Data[TagSTK]);
  Bytes chlo3 = Send(TagCHLO, h3);
  HandshakeMessage shlo = Receive();
  ASSERT_EQ(shlo.Tag, TagSHLO);
  // The server hello is written before the final level is queued, so receiving it is not enough:
  // the join makes sure that both levels are there to read. An Error converts to true on failure,
  // hence ASSERT_FALSE.
  ASSERT_FALSE(Finish()) << result_.Text();
  EXPECT_EQ(shlo.Data[TagVER], Bytes({'Q', '0', '3', '9', 'Q', '0', '3', '8'}));
  ASSERT_EQ(shlo.Data[TagSNO].size(), 32u);
  ASSERT_EQ(shlo.Data[TagPUBS].size(), 32u);
  for (Tag t : {TagICSL, TagMSPC, TagMIDS, TagCFCW, TagSFCW}) EXPECT_TRUE(shlo.Data.count(t));

  EXPECT_EQ(levels_->TryRecv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  EXPECT_EQ(levels_->TryRecv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
  // The queue closes when the first forward-secure packet opens, and none has been sent yet.
  EXPECT_FALSE(levels_->IsClosed());

  // The client's view of the keys.
  Bytes div = server_->DiversificationNonce();
  ASSERT_EQ(div.size(), 32u);
  // The client's private key with the configuration's public key must give the secret the server
  // got from its own private key and "PUBS".
  auto shared = client_kex_->CalculateSharedKey(scfg_->Kex().PublicKey());
  ASSERT_TRUE(shared.ok());
  // The same inputs as the server's derivation, including the raw third hello, but from the
  // client's perspective, so what one side seals the other can open.
  auto initial =
      crypto::DeriveQuicCryptoAESKeys(false, *shared, h3[TagNONC], kServerConnID, chlo3, scfg_->Get(),
                                      leaf_, div, protocol::PerspectiveClient);
  ASSERT_TRUE(initial.ok());
  auto fsShared = client_kex_->CalculateSharedKey(shlo.Data[TagPUBS]);
  ASSERT_TRUE(fsShared.ok());
  Bytes fsNonce = h3[TagNONC];
  // Client nonce followed by "SNO", the order the server uses. Swapped, the two sides would derive
  // different keys.
  fsNonce.insert(fsNonce.end(), shlo.Data[TagSNO].begin(), shlo.Data[TagSNO].end());
  auto fs = crypto::DeriveQuicCryptoAESKeys(true, *fsShared, fsNonce, kServerConnID, chlo3, scfg_->Get(),
                                            leaf_, {}, protocol::PerspectiveClient);
  ASSERT_TRUE(fs.ok());

  const Bytes payload = Text("stream one bytes"), ad = Text("header");
  auto cs = server_->GetSealerForCryptoStream();
  ASSERT_EQ(cs.level, protocol::EncryptionSecure);
  // Packet number and associated data must be the same for sealing and opening.
  auto opened =
      crypto::OpenToBytes(**initial, crypto::SealToBytes(*cs.sealer, payload, 7, ad), 7, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, payload);
  auto sealer = server_->GetSealer();
  ASSERT_EQ(sealer.level, protocol::EncryptionForwardSecure);
  opened = crypto::OpenToBytes(**fs, crypto::SealToBytes(*sealer.sealer, payload, 8, ad), 8, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, payload);

  // A packet with the initial keys opens at 2 before the first forward-secure one.
  Bytes pkt = crypto::SealToBytes(**initial, payload, 9, ad);
  Bytes buf(pkt.size());
  OpenResult r = server_->Open(buf, pkt, 9, ad);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.level, protocol::EncryptionSecure);
  // The first packet at this level. Opening it closes the level queue and ends the fallback to
  // lower levels.
  pkt = crypto::SealToBytes(**fs, payload, 10, ad);
  buf.assign(pkt.size(), 0);
  r = server_->Open(buf, pkt, 10, ad);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.level, protocol::EncryptionForwardSecure);
  EXPECT_EQ(Bytes(r.plaintext.begin(), r.plaintext.end()), payload);
  EXPECT_TRUE(levels_->IsClosed());
  EXPECT_FALSE(levels_->TryRecv().has_value());
  // Afterwards the initial keys and the null form no longer open anything.
  pkt = crypto::SealToBytes(**initial, payload, 11, ad);
  buf.assign(pkt.size(), 0);
  EXPECT_TRUE(server_->Open(buf, pkt, 11, ad).error);
}

TEST_F(ServerFixture, DisabledEncryptionOnRequest) {
  // Only records the wish. The disabled form is created when a hello with "NENC" is handled.
  server_->DisableCrypto();
  // Before the server hello the disabled form is not in force yet.
  EXPECT_EQ(server_->GetSealer().level, protocol::EncryptionUnencrypted);
  Start();
  Bytes stk = TwoRejections();
  TagMap h = FullHello(stk);
  h[TagNENC] = Text("client");
  Send(TagCHLO, h);
  ASSERT_EQ(Receive().Tag, TagSHLO);
  ASSERT_FALSE(Finish()) << result_.Text();
  EXPECT_EQ(levels_->TryRecv(), std::optional<EncryptionLevel>(protocol::EncryptionSecure));
  // The final level is now the disabled one, in place of forward-secure.
  EXPECT_EQ(levels_->TryRecv(), std::optional<EncryptionLevel>(protocol::EncryptionDisabled));
  auto s = server_->GetSealer();
  ASSERT_EQ(s.level, protocol::EncryptionDisabled);
  Bytes sealed = crypto::SealToBytes(*s.sealer, Text("abc"), 1, {});
  // The payload stays readable and four bytes follow it: 3 + 4 = 7.
  EXPECT_EQ(sealed, Bytes({'a', 'b', 'c', 0xff, 0xff, 0xff, 0xff}));
  // Agreeing to "NENC" released the forward-secure keys.
  EXPECT_FALSE(server_->GetSealerWithEncryptionLevel(protocol::EncryptionForwardSecure).ok());
  Bytes buf(sealed.size());
  OpenResult r = server_->Open(buf, sealed, 2, {});
  EXPECT_EQ(r.level, protocol::EncryptionDisabled);
  // The queue closes only after a successful open at the top level, so this also confirms that the
  // packet was accepted.
  EXPECT_TRUE(levels_->IsClosed());
}

TEST_F(ServerFixture, WithoutACheckTokensProveOnlyTheirOwnFreshAddress) {
  // No acceptance function is given: the default check decides, it never calls a missing one.
  Start();
  Send(TagCHLO, BaseHello());
  Bytes token = Receive().Data[TagSTK];
  // Ending the client's side makes the server's next parse fail, which ends its loop. Without it
  // Finish would wait for a hello that never comes.
  client_end_->CloseWrite();
  Finish();
  struct Case {
    const char* name;
    const char* remote;
    base::Duration later;
    bool proof;
  };
  const std::vector<Case> cases = {
      {"same address", "127.0.0.1", base::Duration(), true},
      {"other address", "192.0.2.9", base::Duration(), false},
      {"a day and a second later", "127.0.0.1",
       base::Duration::Hours(24) + base::Duration::Seconds(1), false},
  };
  base::WallTime start = clock_.WallNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from the saved start, not from the previous case, so the shifts do not add up.
    clock_.SetWall(start + c.later);
    // A new server on the same token source and clock. Only the remote address and the time differ
    // from those the token was issued under.
    MakeServer(nullptr, c.remote);
    Start();
    TagMap m = BaseHello();
    m[TagSTK] = token;
    Send(TagCHLO, m);
    HandshakeMessage rej = Receive();
    EXPECT_EQ(rej.Tag, TagREJ);
    // The hello is rejected in each case for lack of "PUBS"; the presence of the proof shows
    // whether the token was accepted.
    EXPECT_EQ(rej.Data.count(TagPROF) == 1, c.proof);
    client_end_->CloseWrite();
    Finish();
  }
}

TEST_F(ServerFixture, TokenForAnotherAddressGetsNoProof) {
  // Refuses even a token that decodes, so the outcome rests on the callback alone.
  AcceptSTKCallback never = [](const base::net::UDPAddr&, const std::optional<Cookie>&) {
    return false;
  };
  MakeServer(never);
  Start();
  Send(TagCHLO, BaseHello());
  HandshakeMessage rej1 = Receive();
  // A full hello whose token is refused is inchoate: a rejection without proof, no keys.
  Send(TagCHLO, FullHello(rej1.Data[TagSTK]));
  HandshakeMessage rej2 = Receive();
  EXPECT_EQ(rej2.Tag, TagREJ);
  EXPECT_FALSE(rej2.Data.count(TagPROF));
  // Still the null form, which shows that the refused hello never reached the key derivation.
  EXPECT_EQ(server_->GetSealerForCryptoStream().level, protocol::EncryptionUnencrypted);
  client_end_->CloseWrite();
  EXPECT_EQ(Finish().Text(), qerr::CodeError(qerr::HandshakeFailed).Text());
}

TEST_F(ServerFixture, HelloFailures) {
  struct Case {
    const char* name;
    std::function<void(TagMap&)> edit;
    std::string want;
    // True for faults that only handleCHLO detects: the hello must first pass as complete, so it
    // needs a token from two rejections. The others fail on the first hello.
    bool full = false;
  };
  // Both helpers capture by value, since the edits run after the helper has returned.
  auto erase = [](Tag t) { return [t](TagMap& m) { m.erase(t); }; };
  auto set = [](Tag t, Bytes v) { return [t, v](TagMap& m) { m[t] = v; }; };
  const std::vector<Case> cases = {
      {"FHL2", set(TagFHL2, {}), "InvalidCryptoMessageParameter: HOL experiment. Unsupported"},
      {"NSTP", set(TagNSTP, {}), "InvalidCryptoMessageParameter: NSTP experiment. Unsupported"},
      {"no SNI", erase(TagSNI), "CryptoMessageParameterNotFound: SNI required"},
      {"empty SNI", set(TagSNI, {}), "CryptoMessageParameterNotFound: SNI required"},
      {"no VER", erase(TagVER), "InvalidCryptoMessageParameter: client hello missing version tag"},
      {"short VER", set(TagVER, Text("Q03")),
       "InvalidCryptoMessageParameter: incorrect version tag"},
      {"downgrade", set(TagVER, Text("Q038")),
       "VersionNegotiationMismatch: Downgrade attack detected"},
      {"too small", erase(TagPAD), "CryptoInvalidValueLength: CHLO too small"},
      {"nonce length", set(TagNONC, Bytes(31, 0)),
       "InvalidCryptoMessageParameter: invalid client nonce length", true},
      {"obit", set(TagNONC, Bytes(32, 0)), "InvalidCryptoMessageParameter: OBIT not matching",
       true},
      {"aead", set(TagAEAD, Text("CC20")), "CryptoNoSupport: Unsupported AEAD or KEXS", true},
      {"kexs", set(TagKEXS, Text("P256")), "CryptoNoSupport: Unsupported AEAD or KEXS", true},
      {"nenc", set(TagNENC, Text("server")), "CryptoNoSupport: Unsupported NENC", true},
      {"bad PUBS", set(TagPUBS, Bytes(32, 0)), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer(nullptr);
    Start();
    TagMap m;
    if (c.full) {
      m = FullHello(TwoRejections());
    } else {
      m = BaseHello();
    }
    c.edit(m);
    Send(TagCHLO, m);
    base::Error err = Finish();
    // Stops the test if a broken hello was answered; the task is already joined at this point.
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // An unknown version is no downgrade: the hello is answered.
  MakeServer(nullptr);
  Start();
  TagMap m = BaseHello();
  m[TagVER] = Text("Q099");
  Send(TagCHLO, m);
  EXPECT_EQ(Receive().Tag, TagREJ);
  client_end_->CloseWrite();
  Finish();
}

TEST_F(ServerFixture, StreamFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Zero means that the raw bytes are written instead of a framed message.
    Tag tag;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not a hello", {}, TagREJ, qerr::CodeError(qerr::InvalidCryptoMessageType).Text()},
      {"truncated", {'C', 'H', 'L', 'O', 1}, 0, qerr::CodeError(qerr::HandshakeFailed).Text()},
      {"too many entries",
       {'C', 'H', 'L', 'O', 0xff, 0, 0, 0},
       0,
       qerr::CodeError(qerr::HandshakeFailed).Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer(nullptr);
    Start();
    if (c.tag) {
      Send(c.tag, BaseHello());
    } else {
      ASSERT_FALSE(client_end_->Write(c.bytes));
      // The truncated case needs the end of the stream: until then the parser would wait for the
      // rest of the message.
      client_end_->CloseWrite();
    }
    EXPECT_EQ(Finish().Text(), c.want);
    // Nothing waits on a server hello that will not come.
    Bytes junk(20, 0);
    Bytes buf(junk.size());
    // No keys were derived, so only the null form is tried and it refuses the junk. The call must
    // also return, not block on the latch.
    EXPECT_TRUE(server_->Open(buf, junk, 1, {}).error);
  }
}

TEST_F(ServerFixture, SealersBeforeKeys) {
  EXPECT_EQ(server_->GetSealer().level, protocol::EncryptionUnencrypted);
  EXPECT_EQ(server_->GetSealerForCryptoStream().level, protocol::EncryptionUnencrypted);
  EXPECT_TRUE(server_->GetSealerWithEncryptionLevel(protocol::EncryptionUnencrypted).ok());
  struct Case {
    EncryptionLevel level;
    const char* want;
  };
  // Levels 2 to 4 exist but have no keys yet, while 0 and 7 are no levels at all and reach the
  // default branch.
  for (const Case& c : std::vector<Case>{{2, "CryptoSetupServer: no secureAEAD"},
                                         {3, "CryptoSetupServer: no forwardSecureAEAD"},
                                         {4, "CryptoSetupServer: no disableAEAD"},
                                         {0, "CryptoSetupServer: no encryption level specified"},
                                         {7, "CryptoSetupServer: no encryption level specified"}}) {
    auto s = server_->GetSealerWithEncryptionLevel(c.level);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // No complete hello has been handled, so no nonce has been drawn.
  EXPECT_TRUE(server_->DiversificationNonce().empty());
  server_->SetDiversificationNonce(Bytes(32, 1));  // logged and ignored
}

}  // namespace
}  // namespace quic::handshake
