/*
 * Tests the key derivation by itself, against a published trace and a Python reference, and then
 * inside real client and server setups. FixedController takes the engine's place so that
 * DeriveAESKeys runs on known secrets. TLSFixture loads the certificates and joins two
 * CryptoSetupTLS objects through a pipe, and TLSPair::Run drives both handshakes at once. The
 * tests then look at the sealers, the level queues and the error text.
 */
#include "quic/internal/handshake/crypto_setup_tls.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "quic/internal/crypto/aead_aesgcm.h"
#include "quic/internal/crypto/hkdf.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/test_tools/handshake_test_util.h"
#include "quic/test_tools/hex.h"

namespace quic::handshake {
namespace {

using base::Bytes;
using protocol::EncryptionLevel;
namespace ct = crypto::testing;

Bytes TlsText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An argument reads hash:secret:label:length and is answered by one line of hex. A failed run
// gives an empty list, so callers check the count before they index it.
std::vector<std::string> PythonLabels(const std::vector<std::string>& args) {
  auto r = test_tools::RunPython("quic/internal/handshake/testdata/tls_label.py", args);
  if (!r.ok()) return {};
  return r.Lines();
}

TEST(HkdfExpandLabel, MatchesTheRfc8448TraceAndPython) {
  // RFC 8448, simple 1-RTT handshake: the server's handshake traffic key and IV.
  Bytes secret = test_tools::Hex("b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc");
  EXPECT_EQ(base::HexEncode(*crypto::HkdfExpandLabel(secret, "key", 16, 32)),
            "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(base::HexEncode(*crypto::HkdfExpandLabel(secret, "iv", 12, 32)),
            "5d313eb2671276ee13000b30");
  // The SHA-384 case is checked against Python. The secret is 48 distinct bytes, from 3 up to 47 *
  // 5 + 3 = 238, so a shifted or shortened secret changes the result.
  Bytes s48(48);
  for (size_t i = 0; i < s48.size(); ++i) s48[i] = static_cast<uint8_t>(i * 5 + 3);
  REQUIRE_ORACLE(test_tools::OracleKind::kPython);
  auto want = PythonLabels(
      {"sha384:" + base::HexEncode(s48) + ":key:32", "sha384:" + base::HexEncode(s48) + ":iv:12"});
  ASSERT_EQ(want.size(), 2u) << "the Python reference tls_label.py did not run";
  EXPECT_EQ(base::HexEncode(*crypto::HkdfExpandLabel(s48, "key", 32, 48)), want[0]);
  EXPECT_EQ(base::HexEncode(*crypto::HkdfExpandLabel(s48, "iv", 12, 48)), want[1]);
}

// A controller with fixed exporter output, to check the derivation alone.
class FixedController final : public TLSController {
 public:
  explicit FixedController(uint16_t suite) : suite_(suite) {}
  base::Result<Bytes> ComputeExporter(const std::string& label, base::ByteSpan,
                                      size_t length) override {
    // Different fill bytes for the two labels make swapped directions visible; length follows the
    // suite's hash, 32 or 48.
    Bytes out(length, label.find("client") != std::string::npos ? 0x11 : 0x22);
    return out;
  }
  uint16_t GetCipherSuite() override { return suite_; }
  base::Error Handshake() override { return {}; }

 private:
  uint16_t suite_;
};

// Pairs a client AEAD from DeriveAESKeys with a server AEAD built from the reference keys. If the
// derivation mixed up directions, keys or IVs, the packets would not open.
TEST(DeriveAESKeys, DirectionsAndSuitesMatchTheReferenceExpansion) {
  REQUIRE_ORACLE(test_tools::OracleKind::kPython);
  struct Case {
    uint16_t suite;
    const char* hash;
    size_t hash_len, key_len;
  };
  for (const Case& c : std::vector<Case>{{kTLSAES128GCMSHA256, "sha256", 32, 16},
                                         {kTLSAES256GCMSHA384, "sha384", 48, 32}}) {
    SCOPED_TRACE(c.hash);
    std::string cs = base::HexEncode(Bytes(c.hash_len, 0x11));
    std::string ss = base::HexEncode(Bytes(c.hash_len, 0x22));
    std::string h = c.hash;
    // The answers come back as client key, client IV, server key, server IV.
    auto want =
        PythonLabels({h + ":" + cs + ":key:" + std::to_string(c.key_len), h + ":" + cs + ":iv:12",
                      h + ":" + ss + ":key:" + std::to_string(c.key_len), h + ":" + ss + ":iv:12"});
    ASSERT_EQ(want.size(), 4u) << "the Python reference tls_label.py did not run";
    FixedController conn(c.suite);
    auto client = DeriveAESKeys(conn, protocol::PerspectiveClient);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // The server side built straight from the reference keys.
    auto server =
        crypto::NewAEADAESGCM(test_tools::Hex(want[0]), test_tools::Hex(want[2]), test_tools::Hex(want[1]), test_tools::Hex(want[3]));
    ASSERT_TRUE(server.ok());
    Bytes msg = TlsText("one-rtt"), ad = TlsText("hdr");
    auto opened = crypto::OpenToBytes(**server, crypto::SealToBytes(**client, msg, 3, ad), 3, ad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, msg);
    opened = crypto::OpenToBytes(**client, crypto::SealToBytes(**server, msg, 4, ad), 4, ad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, msg);
  }
  // A suite without a case in the switch has to be an error, not fall back to some key size.
  FixedController none(0x1303);
  EXPECT_FALSE(DeriveAESKeys(none, protocol::PerspectiveClient).ok());
}

struct TLSPair {
  std::unique_ptr<CryptoSetupTLS> client, server;
  std::shared_ptr<base::Chan<EncryptionLevel>> client_levels, server_levels;
  std::shared_ptr<CryptoPipeEnd> client_end, server_end;
  base::Error client_err, server_err;

  // Each handshake waits for bytes from the other, so the server needs its own task. A side that
  // fails closes its writing end, so that the peer does not wait for more. Join comes before the
  // return because the task uses this object and writes server_err.
  void Run() {
    base::Task s("tls-server", [this] {
      server_err = server->HandleCryptoStream();
      if (server_err) server_end->CloseWrite();
    });
    client_err = client->HandleCryptoStream();
    if (client_err) client_end->CloseWrite();
    s.Join();
  }
};

class TLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("openssl");
    dir_ = ct::TestPki::Dir();
    ASSERT_FALSE(dir_.empty()) << "openssl could not make the test PKI";
  }

  std::shared_ptr<crypto::TLSConfig> ServerConfig() {
    auto cfg = std::make_shared<crypto::TLSConfig>();
    crypto::TLSCertificate cert;
    auto leaf = crypto::ParseCertificates(ct::ReadFile(dir_ + "/leaf_ec.pem"));
    auto inter = crypto::ParseCertificates(ct::ReadFile(dir_ + "/int.pem"));
    EXPECT_TRUE(leaf.ok() && inter.ok());
    // Leaf first: NewStreamTLSConn pairs Chain[0] with the private key and adds the rest as chain
    // certificates.
    cert.Chain = {(*leaf)[0], (*inter)[0]};
    cert.PrivateKey = ct::ReadFile(dir_ + "/leaf_ec.key");
    cfg->Certificates.push_back(cert);
    return cfg;
  }

  // root names the file whose certificates become the only trusted roots, so "other_ca" makes the
  // same server unknown to the client.
  std::shared_ptr<crypto::TLSConfig> ClientConfig(const std::string& root) {
    auto cfg = std::make_shared<crypto::TLSConfig>();
    auto ca = crypto::ParseCertificates(ct::ReadFile(dir_ + "/" + root + ".pem"));
    EXPECT_TRUE(ca.ok());
    cfg->RootCAs = *ca;
    return cfg;
  }

  // Only the client's settings vary. A server setup does not use host, so another name changes
  // just what the client sends and checks. A setup that could not be made leaves its pointer null.
  TLSPair Make(std::shared_ptr<crypto::TLSConfig> client_cfg, const std::string& host = "gw.test") {
    TLSPair p;
    auto [c, s] = MakeCryptoStreamPipe();
    p.client_end = c;
    p.server_end = s;
    p.client_levels = std::make_shared<base::Chan<EncryptionLevel>>(2);
    p.server_levels = std::make_shared<base::Chan<EncryptionLevel>>(2);
    auto client = NewCryptoSetupTLS(host, protocol::PerspectiveClient, protocol::VersionTLS,
                                    client_cfg, c, p.client_levels);
    auto server = NewCryptoSetupTLS(host, protocol::PerspectiveServer, protocol::VersionTLS,
                                    ServerConfig(), s, p.server_levels);
    EXPECT_TRUE(client.ok() && server.ok());
    if (client.ok()) p.client = std::move(*client);
    if (server.ok()) p.server = std::move(*server);
    return p;
  }

  std::string dir_;
};

TEST_F(TLSFixture, HandshakeGivesOneRttKeysOnBothSides) {
  TLSPair p = Make(ClientConfig("ca"));
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->GetSealer().level, protocol::EncryptionUnencrypted);
  p.Run();
  ASSERT_FALSE(p.client_err) << p.client_err.Text();
  ASSERT_FALSE(p.server_err) << p.server_err.Text();
  // HandleCryptoStream sends one level and closes the queue after it, so a second receive finds
  // nothing.
  for (auto& q : {p.client_levels, p.server_levels}) {
    EXPECT_EQ(q->TryRecv(), std::optional<EncryptionLevel>(protocol::EncryptionForwardSecure));
    EXPECT_TRUE(q->IsClosed());
    EXPECT_FALSE(q->TryRecv().has_value());
  }
  Bytes msg = TlsText("after the handshake"), ad = TlsText("header");
  struct Dir {
    CryptoSetupTLS* from;
    CryptoSetupTLS* to;
  };
  for (Dir d : {Dir{p.client.get(), p.server.get()}, Dir{p.server.get(), p.client.get()}}) {
    auto s = d.from->GetSealer();
    ASSERT_EQ(s.level, protocol::EncryptionForwardSecure);
    Bytes pkt = crypto::SealToBytes(*s.sealer, msg, 42, ad);
    Bytes buf(pkt.size());
    OpenResult r = d.to->Open(buf, pkt, 42, ad);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.level, protocol::EncryptionForwardSecure);
    EXPECT_EQ(Bytes(r.plaintext.begin(), r.plaintext.end()), msg);
    // Unencrypted packets no longer open.
    Bytes plain = crypto::SealToBytes(*d.from->GetSealerForCryptoStream().sealer, msg, 43, ad);
    buf.assign(plain.size(), 0);
    // Open now uses aead_ alone and does not try the null AEAD.
    EXPECT_TRUE(d.to->Open(buf, plain, 43, ad).error);
  }
  EXPECT_TRUE(p.client->GetSealerWithEncryptionLevel(protocol::EncryptionForwardSecure).ok());
  EXPECT_TRUE(p.client->GetSealerWithEncryptionLevel(protocol::EncryptionUnencrypted).ok());
  // This variant has no keys for EncryptionSecure, even after the handshake.
  auto none = p.client->GetSealerWithEncryptionLevel(protocol::EncryptionSecure);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "CryptoSetup: no sealer with encryption level " +
                                     protocol::EncryptionLevelString(protocol::EncryptionSecure));
}

// The client rejects the certificate, flushes its alert and reports the number; the server fails
// in turn because it is still waiting for the client's Finished. 48 is unknown_ca, and 42 is
// bad_certificate, which OpenSSL uses for a name that does not match.
TEST_F(TLSFixture, VerificationFailuresEndWithTheAlert) {
  struct Case {
    const char* name;
    std::string root;
    std::string host;
    int alert;
  };
  const std::vector<Case> cases = {
      {"unknown root", "other_ca", "gw.test", 48},
      {"other host", "ca", "other.test", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSPair p = Make(ClientConfig(c.root), c.host);
    ASSERT_TRUE(p.client && p.server);
    p.Run();
    ASSERT_TRUE(p.client_err);
    ASSERT_TRUE(p.server_err);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(p.client_err.Text().rfind("TLS handshake error: ", 0), 0u) << p.client_err.Text();
    EXPECT_NE(p.client_err.Text().find("(Alert " + std::to_string(c.alert) + ")"),
              std::string::npos)
        << p.client_err.Text();
    // A failed handshake announces nothing, leaves the queue open and keeps the null AEAD in use.
    EXPECT_FALSE(p.client_levels->TryRecv().has_value());
    EXPECT_FALSE(p.client_levels->IsClosed());
    EXPECT_EQ(p.client->GetSealer().level, protocol::EncryptionUnencrypted);
  }
  // Skipping verification accepts the unknown root.
  auto skip = std::make_shared<crypto::TLSConfig>();
  // No roots are set: with this flag NewStreamTLSConn does not fill the store.
  skip->InsecureSkipVerify = true;
  TLSPair p = Make(skip);
  p.Run();
  EXPECT_FALSE(p.client_err) << p.client_err.Text();
  EXPECT_FALSE(p.server_err) << p.server_err.Text();
}

TEST_F(TLSFixture, BrokenStreamEndsBothSides) {
  TLSPair p = Make(ClientConfig("ca"));
  ASSERT_TRUE(p.client && p.server);
  // The text given here has to survive into the client's error, where Fail puts the stream's
  // message after the alert name.
  p.client_end->Break(base::Error::New("connection gone"));
  p.Run();
  ASSERT_TRUE(p.client_err);
  EXPECT_NE(p.client_err.Text().find("connection gone"), std::string::npos) << p.client_err.Text();
  EXPECT_TRUE(p.server_err);
}

TEST_F(TLSFixture, ConfigurationErrors) {
  auto [c, s] = MakeCryptoStreamPipe();
  auto q = std::make_shared<base::Chan<EncryptionLevel>>(2);
  // A server with an empty configuration is refused before the connection is created.
  EXPECT_FALSE(NewCryptoSetupTLS("gw.test", protocol::PerspectiveServer, protocol::VersionTLS,
                                 std::make_shared<crypto::TLSConfig>(), s, q)
                   .ok());
  auto bad = ServerConfig();
  // The chain still parses, so it is the key that makes this setup fail.
  bad->Certificates[0].PrivateKey = TlsText("not a key");
  EXPECT_FALSE(
      NewCryptoSetupTLS("gw.test", protocol::PerspectiveServer, protocol::VersionTLS, bad, s, q)
          .ok());
  // The three calls below only log, so they need a client but no handshake.
  auto client = NewCryptoSetupTLS("gw.test", protocol::PerspectiveClient, protocol::VersionTLS,
                                  ClientConfig("ca"), c, q);
  ASSERT_TRUE(client.ok());
  (*client)->DisableCrypto();  // logged; encryption stays on
  (*client)->SetDiversificationNonce(Bytes(32, 0));
  EXPECT_TRUE((*client)->DiversificationNonce().empty());
}

}  // namespace
}  // namespace quic::handshake
