/*
 * Checks the certificate manager against chains from a generated test PKI, with the openssl
 * command line as an independent judge of validity. The fixture finds the PKI directory, reads DER
 * files and packs them into the compressed form that SetData takes, so loading a chain here also
 * exercises decompression and parsing. A base::Error is true when it holds a failure, so
 * EXPECT_FALSE around SetData or Verify means success.
 */
#include "quic/internal/crypto/cert_manager.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/fnv.h"
#include "quic/test_tools/reference_process.h"

namespace quic::crypto {
namespace {

using base::Bytes;
using testing::Quote;
using testing::TestPki;

class CertManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestPki::Dir();
    ASSERT_FALSE(dir_.empty()) << "openssl could not make the test PKI";
  }
  Bytes Der(const std::string& name) { return testing::ReadFile(dir_ + "/" + name + ".der"); }
  Bytes Chain(const std::vector<std::string>& names) {
    std::vector<Bytes> certs;
    for (const auto& n : names) certs.push_back(Der(n));
    // No peer hashes and empty compression data are given, so no entry can refer to a common set
    // or a cached certificate.
    return *CompressChain(certs, {}, {}, CertCompressionData{});
  }
  std::string dir_;
};

// The verdicts equal those of `openssl verify` for the same chain, roots, name and purpose.
TEST_F(CertManagerTest, VerdictsEqualOpensslVerify) {
  // The failing leaf_ec rows each change one thing from the first row, which passes: the host
  // name, the root, the intermediate or the time. For leaf_wild, one label in front of wild.test
  // passes, while two or none fail.
  struct Case {
    std::string leaf;
    bool with_intermediate;
    std::string root;
    std::string host;
    int64_t days_ahead;  // validation time relative to now
    bool expect_ok;
  } cases[] = {
      {"leaf_ec", true, "ca", "gw.test", 0, true},
      {"leaf_rsa", true, "ca", "alt.test", 0, true},
      {"leaf_ed", true, "ca", "gw.test", 0, true},
      {"leaf_ec", true, "ca", "other.test", 0, false},
      {"leaf_ec", true, "other_ca", "gw.test", 0, false},
      {"leaf_ec", false, "ca", "gw.test", 0, false},
      {"leaf_client", true, "ca", "gw.test", 0, false},
      {"leaf_wild", true, "ca", "a.wild.test", 0, true},
      {"leaf_wild", true, "ca", "a.b.wild.test", 0, false},
      {"leaf_wild", true, "ca", "wild.test", 0, false},
      {"leaf_ip", true, "ca", "127.0.0.1", 0, true},
      {"leaf_ip", true, "ca", "127.0.0.2", 0, false},
      {"leaf_ec", true, "ca", "gw.test", 60, false},
      {"leaf_ec", true, "ca", "gw.test", -2, false},
  };
  for (const auto& c : cases) {
    // For 60 days ahead this is now plus 5184000 seconds. The same instant goes to openssl through
    // -attime and to the manager through cfg->Time, so both judge the same dates.
    int64_t at = ::time(nullptr) + c.days_ahead * 86400;
    bool is_ip = c.host.find_first_not_of("0123456789.") == std::string::npos;
    std::string cmd = "openssl verify -CAfile " + Quote(dir_ + "/" + c.root + ".pem") +
                      (c.with_intermediate ? " -untrusted " + Quote(dir_ + "/int.pem") : "") +
                      " -purpose sslserver " + (is_ip ? "-verify_ip " : "-verify_hostname ") +
                      Quote(c.host) + " -attime " + std::to_string(at) + " " +
                      Quote(dir_ + "/" + c.leaf + ".pem") + " >/dev/null 2>&1";
    bool openssl_ok = testing::RunCommand(cmd).status == 0;
    // The table is checked against openssl first and the manager against openssl afterwards, so a
    // failure here points at the PKI, the tool or the table and not at the manager.
    EXPECT_EQ(openssl_ok, c.expect_ok) << cmd;

    auto cfg = std::make_shared<TLSConfig>();
    cfg->RootCAs = std::vector<Bytes>{Der(c.root)};
    cfg->Time = [at] { return base::WallTime::FromUnixNanos(at * 1000000000LL); };
    auto cm = NewCertManager(cfg);
    std::vector<std::string> names{c.leaf};
    if (c.with_intermediate) names.push_back("int");
    ASSERT_FALSE(cm->SetData(Chain(names)));
    base::Error e = cm->Verify(c.host);
    EXPECT_EQ(!e, openssl_ok) << c.leaf << " " << c.host << " " << e.Text();
  }
}

TEST_F(CertManagerTest, NamesAndSkipVerification) {
  Bytes chain = Chain({"leaf_ec", "int"});
  auto roots = std::vector<Bytes>{Der("ca")};

  // No server name configured: the host name passed in must match.
  auto cfg = std::make_shared<TLSConfig>();
  cfg->RootCAs = roots;
  auto cm = NewCertManager(cfg);
  ASSERT_FALSE(cm->SetData(chain));
  EXPECT_FALSE(cm->Verify("gw.test"));
  EXPECT_TRUE(cm->Verify("other.test"));

  // A configured server name wins over the host name.
  auto named = std::make_shared<TLSConfig>(*cfg);
  // The copied configuration keeps the roots, so only the name differs.
  named->ServerName = "gw.test";
  cm = NewCertManager(named);
  ASSERT_FALSE(cm->SetData(chain));
  EXPECT_FALSE(cm->Verify("other.test"));
  named->ServerName = "other.test";
  cm = NewCertManager(named);
  ASSERT_FALSE(cm->SetData(chain));
  EXPECT_TRUE(cm->Verify("gw.test"));

  // Skipping verification accepts a self-signed leaf and says so in a warning.
  auto skip = std::make_shared<TLSConfig>();
  skip->InsecureSkipVerify = true;
  cm = NewCertManager(skip);
  // other_ca is sent alone with no roots configured, so success can come only from the skip.
  ASSERT_FALSE(cm->SetData(Chain({"other_ca"})));
  base::LogCapture log(base::LogLevel::kWarning);
  EXPECT_FALSE(cm->Verify("anything"));
  ASSERT_EQ(log.Messages().size(), 1u);
  // rfind with position 0 matches the text only at the start of the message.
  EXPECT_EQ(log.Messages()[0].rfind("server certificate not verified: ", 0), 0u);
}

TEST(ClientTLSConfig, GatewayDomain) {
  auto none = NewClientTLSConfig("");
  EXPECT_TRUE(none->InsecureSkipVerify);
  EXPECT_TRUE(none->ServerName.empty());
  auto named = NewClientTLSConfig("gw.example");
  EXPECT_FALSE(named->InsecureSkipVerify);
  EXPECT_EQ(named->ServerName, "gw.example");
  EXPECT_FALSE(named->RootCAs.has_value());
}

TEST_F(CertManagerTest, EmptyManager) {
  // A null second argument would select the built-in sets, which do have hashes; an empty object
  // gives none.
  auto cm = NewCertManager(nullptr, std::make_shared<CertCompressionData>());
  EXPECT_TRUE(cm->GetLeafCert().empty());
  EXPECT_TRUE(cm->GetCommonCertificateHashes().empty());
  auto h = cm->GetLeafCertHash();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "CertManager BUG: No certicifate chain loaded");
  EXPECT_EQ(cm->Verify("gw.test").Text(), "CertManager BUG: No certicifate chain loaded");
  EXPECT_FALSE(cm->VerifyServerProof(Bytes(64), Bytes(10), Bytes(10)));
  // An empty chain decompresses, leaving no leaf.
  EXPECT_FALSE(cm->SetData({}));
  EXPECT_TRUE(cm->GetLeafCert().empty());

  ASSERT_FALSE(cm->SetData(Chain({"leaf_ec", "int"})));
  EXPECT_EQ(cm->GetLeafCert(), Der("leaf_ec"));
  EXPECT_EQ(*cm->GetLeafCertHash(), HashCert(Der("leaf_ec")));
  // A certificate with trailing bytes does not parse; the chain stays.
  Bytes bad = Der("int");
  // The extra byte survives compression, so the failure comes from parsing, and SetData returns
  // before it replaces anything.
  bad.push_back(0);
  base::Error e = cm->SetData(*CompressChain({bad}, {}, {}, CertCompressionData{}));
  EXPECT_TRUE(e);
  EXPECT_EQ(cm->GetLeafCert(), Der("leaf_ec"));
}

}  // namespace
}  // namespace quic::crypto
