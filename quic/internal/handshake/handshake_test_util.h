// Test helpers shared by this folder's tests: running the Go reference programs under
// testdata/ and loading the test PKI's server chain.
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/reference_process.h"

namespace quic::handshake::testing {

// Runs testdata/<program>.go with the arguments and returns its output lines; empty when it
// could not run.
inline std::vector<std::string> RunGoReference(const std::string& program,
                                               const std::vector<std::string>& args) {
  std::string cmd =
      "cd /tmp && GO111MODULE=off GOPROXY=off GOCACHE=${GOCACHE:-/tmp/gocache-$(id -u)} go run " +
      crypto::testing::Quote(crypto::testing::SourceDir() + "/quic/internal/handshake/testdata/" +
                             program + ".go");
  for (const auto& a : args) cmd += " " + crypto::testing::Quote(a);
  auto r = crypto::testing::RunCommand(cmd);
  std::vector<std::string> lines;
  if (r.status != 0) return lines;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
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
