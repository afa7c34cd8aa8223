/*
 * Gives the crypto tests shell commands, Python references, fixture file access and the test PKI.
 * Shell lines and scripts both go through the oracle runner, so nothing here starts a process
 * directly. The PKI directory is settled on the first request and keeps that value until the
 * process ends, even if the environment changes later.
 */
#include "quic/test_tools/reference_process.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quic::crypto::testing {
namespace {

// Made by this process when no fixture made one; removed at exit.
class OwnPki {
 public:
  OwnPki() {
    std::string dir = (std::filesystem::temp_directory_path() /
                       ("corvane-pki-" + std::to_string(static_cast<long>(::getpid()))))
                          .string();
    // Recorded before the script runs, so the destructor also clears what a failed run left
    // behind, while dir_ stays empty to signal the failure.
    made_ = dir;
    if (RunCommand("bash " + Quote(SourceDir() + "/tests/crypto/make_pki.sh") + " " + Quote(dir))
            .status == 0) {
      dir_ = dir;
    }
  }
  ~OwnPki() {
    // With an error_code, filesystem errors are not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(made_, ec);
  }
  std::string dir_, made_;
};

}  // namespace

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

CommandResult RunCommand(const std::string& cmd) {
  test_tools::ProcessResult p = test_tools::RunProcess({"/bin/sh", "-c", cmd});
  // Standard error is dropped here; callers see only the status and standard output.
  return {p.status, p.out};
}

std::vector<std::string> RunPythonReference(const std::string& script,
                                            const std::vector<std::string>& requests) {
  test_tools::ProcessOptions o;
  for (const auto& r : requests) o.input += r + "\n";
  return test_tools::RunPython("tests/crypto/" + script, {}, o).Lines();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

const std::string& TestPki::Dir() {
  static const std::string dir = [] {
    const char* made = std::getenv("CORVANE_TEST_PKI");
    if (made != nullptr && *made != '\0') {
      std::string d = made;
      // An empty string tells the tests the fixture failed, as a failed own run does.
      return std::filesystem::exists(d + "/int.pem") ? d : std::string();
    }
    // Static inside the lambda, so the script runs only when no fixture directory was named.
    static OwnPki own;
    return own.dir_;
  }();
  return dir;
}

}  // namespace quic::crypto::testing
