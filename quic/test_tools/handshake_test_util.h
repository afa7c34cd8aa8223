// Test helpers shared by this folder's tests: running the Go reference programs under
// testdata/ and loading the test PKI's server chain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quic/internal/crypto/cert_chain.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/reference_process.h"

namespace quic::handshake::testing {

// Runs testdata/<program>.go with the arguments and returns its output lines; empty when it
// could not run.
inline std::vector<std::string> RunGoReference(const std::string& program,
                                               const std::vector<std::string>& args) {
  auto r = test_tools::RunGo("quic/internal/handshake/testdata/" + program + ".go", args);
  if (!r.ok()) return {};
  return r.Lines();
}

// The test PKI's ECDSA leaf for "gw.test" with its intermediate; null when the PKI is missing.
inline std::shared_ptr<const crypto::CertChain> TestServerChain(
    const std::string& leaf = "leaf_ec") {
  const std::string& dir = crypto::testing::TestPki::Dir();
  if (dir.empty()) return nullptr;
  auto pem = crypto::testing::ReadFile(dir + "/" + leaf + ".pem");
  auto inter = crypto::testing::ReadFile(dir + "/int.pem");
  pem.insert(pem.end(), inter.begin(), inter.end());
  auto key = crypto::testing::ReadFile(dir + "/" + leaf + ".key");
  auto chain = crypto::NewStaticCertChain(pem, key);
  if (!chain.ok()) return nullptr;
  return *chain;
}

}  // namespace quic::handshake::testing
