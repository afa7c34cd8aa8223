// Test helper: runs an independent reference program (a Python script under tests/crypto/ or
// the openssl command) and collects its output. Header-only, used by tests alone.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quic::crypto::testing {

inline std::string SourceDir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not run or ended by a signal
  std::string output;
};

// Runs a shell command line and returns its exit status and standard output.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

// Feeds `requests` (one per line) to tests/crypto/<script> and returns its answer lines.
inline std::vector<std::string> RunPythonReference(const std::string& script,
                                                   const std::vector<std::string>& requests,
                                                   const std::string& tmp_path) {
  {
    std::ofstream f(tmp_path);
    for (const auto& r : requests) f << r << "\n";
  }
  CommandResult r =
      RunCommand("/usr/bin/python3 " + Quote(SourceDir() + "/tests/crypto/" + script) + " < " +
                 Quote(tmp_path));
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reads a whole file (test fixtures).
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A test PKI made once per test process by tests/crypto/make_pki.sh, removed at exit. Empty
// when the openssl command failed.
class TestPki {
 public:
  static const std::string& Dir() {
    static TestPki pki;
    return pki.dir_;
  }

 private:
  TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-pki-" +
                      std::to_string(static_cast<long>(::getpid()));
    CommandResult r =
        RunCommand("bash " + Quote(SourceDir() + "/tests/crypto/make_pki.sh") + " " + Quote(dir));
    if (r.status == 0) dir_ = dir;
    made_ = dir;
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(made_, ec);
  }
  std::string dir_, made_;
};

}  // namespace quic::crypto::testing
