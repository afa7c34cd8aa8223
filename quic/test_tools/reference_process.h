// The crypto tests' view of the oracle runner (quic/test_tools/oracle.h): shell command
// lines for the openssl command, the Python references under tests/crypto/, fixture files
// and the test PKI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quic/test_tools/oracle.h"

namespace quic::crypto::testing {

using test_tools::SourceDir;

// The one quoting rule for the shell command lines below: single quotes, with ' as '\''.
std::string Quote(const std::string& s);

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not run or ended by a signal
  std::string output;
};

// Runs a shell command line and returns its exit status and standard output.
CommandResult RunCommand(const std::string& cmd);

// Feeds `requests` (one per line) to tests/crypto/<script> on standard input and returns
// its answer lines.
std::vector<std::string> RunPythonReference(const std::string& script,
                                            const std::vector<std::string>& requests);
// The name is no longer used: requests go through standard input, so two build trees
// cannot overwrite each other's input. Kept for callers written before.
inline std::vector<std::string> RunPythonReference(const std::string& script,
                                                   const std::vector<std::string>& requests,
                                                   const std::string& /*unused*/) {
  return RunPythonReference(script, requests);
}

// Reads a whole file (test fixtures).
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// The test PKI of tests/crypto/make_pki.sh. Under ctest it is made once per run by the
// "test_pki" fixture and named by CORVANE_TEST_PKI; a test binary run by hand makes its
// own, once per process, removed at exit. Empty when the openssl command failed.
class TestPki {
 public:
  static const std::string& Dir();
};

}  // namespace quic::crypto::testing
