/*
 * Checks server proofs against the openssl command in both directions: proofs made by openssl must
 * pass CertManager, and proofs made by the static certificate chain must pass openssl. The fixture
 * fills a fixed client hello and server configuration and writes their proof message to msg.bin,
 * which each openssl call then signs or verifies. Keys and certificates come from the TestPki
 * directory shared by the whole process, so the helper files there are overwritten from call to
 * call.
 */
#include "quic/internal/crypto/server_proof.h"

#include <gtest/gtest.h>

#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/test_tools/reference_process.h"

namespace quic::crypto {
namespace {

using base::Bytes;
using testing::Quote;
using testing::TestPki;

// Holds the inputs and the bridges to openssl. The command-line helpers work on msg.bin alone, so
// their results apply only to the unmodified `chlo_` and `scfg_`.
class ServerProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestPki::Dir();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without keys.
    ASSERT_FALSE(dir_.empty()) << "openssl could not make the test PKI";
    // Patterned bytes, wrapped to 8 bits, rather than zeros, so that shifted or truncated input
    // changes the digest.
    for (int i = 0; i < 1040; ++i) chlo_.push_back(static_cast<uint8_t>(i * 7));
    for (int i = 0; i < 150; ++i) scfg_.push_back(static_cast<uint8_t>(i * 13 + 1));
    testing::WriteFile(dir_ + "/msg.bin", ServerProofMessage(chlo_, scfg_));
  }
  // Loads a chain of just the leaf by compressing it and handing it to SetData, the route a
  // received chain takes. A true value from SetData is an error, hence EXPECT_FALSE.
  std::unique_ptr<CertManager> Manager(const std::string& leaf) {
    auto cm = NewCertManager(nullptr, std::make_shared<CertCompressionData>());
    Bytes der = testing::ReadFile(dir_ + "/" + leaf + ".der");
    EXPECT_FALSE(cm->SetData(*CompressChain({der}, {}, {}, CertCompressionData{})));
    return cm;
  }
  // A proof made by `openssl dgst -sign` over the proof message.
  Bytes OpensslSign(const std::string& leaf, const std::string& sigopts) {
    std::string cmd = "openssl dgst -sha256 -sign " + Quote(dir_ + "/" + leaf + ".key") + " " +
                      sigopts + " -out " + Quote(dir_ + "/sig.bin") + " " +
                      Quote(dir_ + "/msg.bin");
    EXPECT_EQ(testing::RunCommand(cmd).status, 0) << cmd;
    // The signature is read back at once because the next call writes the same sig.bin.
    return testing::ReadFile(dir_ + "/sig.bin");
  }
  // Returns false for any nonzero exit status, so a command that cannot run looks like a rejected
  // signature. Output is discarded since some callers expect a rejection.
  bool OpensslVerify(const std::string& leaf, const std::string& sigopts, const Bytes& sig) {
    testing::WriteFile(dir_ + "/oursig.bin", sig);
    std::string cmd = "openssl dgst -sha256 -verify " + Quote(dir_ + "/" + leaf + ".pub") + " " +
                      sigopts + " -signature " + Quote(dir_ + "/oursig.bin") + " " +
                      Quote(dir_ + "/msg.bin") + " >/dev/null 2>&1";
    return testing::RunCommand(cmd).status == 0;
  }
  std::string dir_;
  Bytes chlo_, scfg_;
};

constexpr const char* kPss32 = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32";
// Differs from the accepted form only in salt length, to show that the length is enforced and not
// detected from the signature.
constexpr const char* kPss20 = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20";

TEST_F(ServerProofTest, OpensslProofs) {
  auto ec = Manager("leaf_ec");
  auto rsa = Manager("leaf_rsa");
  Bytes ec_sig = OpensslSign("leaf_ec", "");
  Bytes pss32 = OpensslSign("leaf_rsa", kPss32);
  Bytes pss20 = OpensslSign("leaf_rsa", kPss20);
  // Without options openssl signs RSA with PKCS #1 v1.5 padding, which the verifier must refuse
  // although key and digest are right.
  Bytes pkcs1 = OpensslSign("leaf_rsa", "");

  EXPECT_TRUE(ec->VerifyServerProof(ec_sig, chlo_, scfg_));
  EXPECT_TRUE(rsa->VerifyServerProof(pss32, chlo_, scfg_));
  EXPECT_FALSE(rsa->VerifyServerProof(pss20, chlo_, scfg_));
  EXPECT_FALSE(rsa->VerifyServerProof(pkcs1, chlo_, scfg_));
  EXPECT_FALSE(ec->VerifyServerProof(pss32, chlo_, scfg_));

  struct {
    CertManager* cm;
    Bytes sig;
  } sigs[] = {{ec.get(), ec_sig}, {rsa.get(), pss32}};
  for (auto& s : sigs) {
    // Flips one bit at the start, middle and end. For the EC signature the first byte is the DER
    // sequence tag, 0x30 turned into 0x31, so that case tests the parsing and not the arithmetic.
    for (size_t pos : {size_t{0}, s.sig.size() / 2, s.sig.size() - 1}) {
      Bytes bad = s.sig;
      bad[pos] ^= 0x01;
      EXPECT_FALSE(s.cm->VerifyServerProof(bad, chlo_, scfg_)) << pos;
    }
    Bytes other_chlo = chlo_;
    // The hello enters the message only through its SHA-256 digest, so this shows that a change
    // deep inside it still counts.
    other_chlo[500] ^= 1;
    EXPECT_FALSE(s.cm->VerifyServerProof(s.sig, other_chlo, scfg_));
    Bytes other_scfg = scfg_;
    // The configuration is the tail of the message, so changing its last byte also catches a
    // message cut short.
    other_scfg.back() ^= 1;
    EXPECT_FALSE(s.cm->VerifyServerProof(s.sig, chlo_, other_scfg));
    EXPECT_FALSE(s.cm->VerifyServerProof({}, chlo_, scfg_));
  }
  // Bytes after the DER signature are refused.
  Bytes trailing = ec_sig;
  trailing.push_back(0);
  EXPECT_FALSE(ec->VerifyServerProof(trailing, chlo_, scfg_));

  // An Ed25519 leaf is refused, whatever the proof.
  auto ed = Manager("leaf_ed");
  EXPECT_FALSE(ed->VerifyServerProof(ec_sig, chlo_, scfg_));
  // 64 bytes is the size of a real Ed25519 signature, so a refusal cannot be put down to length.
  EXPECT_FALSE(ed->VerifyServerProof(Bytes(64, 1), chlo_, scfg_));
}

// The signer's proofs verify with `openssl dgst -verify`, and the signing chain serves the
// compressed form of its certificates.
TEST_F(ServerProofTest, SignerAgreesWithOpenssl) {
  for (const std::string leaf : {"leaf_ec", "leaf_rsa"}) {
    Bytes chain_pem = testing::ReadFile(dir_ + "/" + leaf + ".pem");
    Bytes int_pem = testing::ReadFile(dir_ + "/int.pem");
    // The leaf has to come first in the joined PEM text, followed by its intermediate.
    chain_pem.insert(chain_pem.end(), int_pem.begin(), int_pem.end());
    auto chain = NewStaticCertChain(chain_pem, testing::ReadFile(dir_ + "/" + leaf + ".key"),
                                    std::make_shared<CertCompressionData>());
    ASSERT_TRUE(chain.ok()) << chain.error().Text();
    auto sig = (*chain)->SignServerProof("gw.test", chlo_, scfg_);
    ASSERT_TRUE(sig.ok());
    bool rsa = leaf == "leaf_rsa";
    EXPECT_TRUE(OpensslVerify(leaf, rsa ? kPss32 : "", *sig)) << leaf;
    if (rsa) {
      // Verification with the wrong salt length must fail, which proves that the signer really
      // used 32 bytes.
      EXPECT_FALSE(OpensslVerify(leaf, kPss20, *sig));
    }

    auto compressed = (*chain)->GetCertsCompressed("gw.test", {}, {});
    ASSERT_TRUE(compressed.ok());
    auto cm = NewCertManager(nullptr, std::make_shared<CertCompressionData>());
    // The manager takes its leaf from this data, so it must be set before the leaf is compared or
    // a proof verified.
    ASSERT_FALSE(cm->SetData(*compressed));
    EXPECT_EQ(cm->GetLeafCert(), *(*chain)->GetLeafCert("gw.test"));
    EXPECT_TRUE(cm->VerifyServerProof(*sig, chlo_, scfg_));
  }
  // Keys that cannot make proofs, or do not belong to the leaf, are refused up front.
  Bytes ed_pem = testing::ReadFile(dir_ + "/leaf_ed.pem");
  EXPECT_FALSE(NewStaticCertChain(ed_pem, testing::ReadFile(dir_ + "/leaf_ed.key")).ok());
  Bytes ec_pem = testing::ReadFile(dir_ + "/leaf_ec.pem");
  // Both key types are supported here; only the mismatch between the EC leaf and the RSA key can
  // cause the refusal.
  EXPECT_FALSE(NewStaticCertChain(ec_pem, testing::ReadFile(dir_ + "/leaf_rsa.key")).ok());
}

}  // namespace
}  // namespace quic::crypto
