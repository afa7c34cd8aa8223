// Runs the independent reference programs the tests compare against: Go programs, Python
// scripts and node one-liners, plus plain commands such as openssl.
//
// Programs are started with an argument vector, never through a shell, so arguments need no
// quoting; standard input is fed from an unnamed temporary file, so parallel tests and build
// trees never share an input file. Go programs share one build cache: $GOCACHE, else
// <tmp>/corvane-gocache-<uid>.
//
// A missing interpreter or reference program skips the test, except under
// CORVANE_REQUIRE_ORACLES=1 (set by the CI script), where it fails it: CI must not pass by
// running fewer checks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quic::test_tools {

enum class OracleKind { kGo, kPython, kNode };

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not start or ended by a signal
  std::string out;  // standard output
  std::string err;  // standard error
  bool ok() const { return status == 0; }
  std::vector<std::string> Lines() const;
};

struct ProcessOptions {
  std::string input;             // standard input
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  std::string dir;               // working directory; empty: the current one
};

// The source tree (CORVANE_SOURCE_DIR, set by ctest; "." otherwise).
std::string SourceDir();

// argv[0] is looked up on PATH unless it holds a slash.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& o = {});

// The interpreter's path, empty when it is not installed. Python is the system one, which
// carries the cryptography package the scripts need.
std::string OraclePath(OracleKind kind);
bool OraclesRequired();
// Empty when the oracle can run; otherwise why not. Python counts as missing without its
// cryptography package.
std::string OracleMissing(OracleKind kind);
// Empty when `name` (a reference program such as openssl or ip) is on PATH; otherwise why not.
std::string ProgramMissing(const std::string& name);

// `go run` of a Go file named relative to the source tree.
ProcessResult RunGo(const std::string& program, const std::vector<std::string>& args = {},
                    const ProcessOptions& o = {});
// `go build` of a Go file named relative to the source tree into `out`, for oracles asked
// many times.
ProcessResult BuildGo(const std::string& program, const std::string& out);
// A Python script named relative to the source tree.
ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args = {},
                        const ProcessOptions& o = {});
// `node -e script args...`.
ProcessResult RunNode(const std::string& script, const std::vector<std::string>& args = {},
                      const ProcessOptions& o = {});

}  // namespace quic::test_tools

// Skips the current test (or fails it under CORVANE_REQUIRE_ORACLES=1) when `missing`, a
// reason from OracleMissing or ProgramMissing, is not empty. Returns from the calling
// function, like the gtest macros it wraps.
#define REQUIRE_NOTHING_MISSING(missing)                                                  \
  do {                                                                                    \
    std::string corvane_missing_ = (missing);                                             \
    if (!corvane_missing_.empty()) {                                                      \
      if (::quic::test_tools::OraclesRequired())                                          \
        FAIL() << corvane_missing_ << " (CORVANE_REQUIRE_ORACLES=1)";                     \
      GTEST_SKIP() << corvane_missing_;                                                   \
    }                                                                                     \
  } while (0)

#define REQUIRE_ORACLE(kind) REQUIRE_NOTHING_MISSING(::quic::test_tools::OracleMissing(kind))
#define REQUIRE_PROGRAM(name) REQUIRE_NOTHING_MISSING(::quic::test_tools::ProgramMissing(name))
