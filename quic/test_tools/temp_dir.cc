/*
 * Creates a uniquely named directory, reads and writes whole files in it byte for byte, and
 * deletes the tree on destruction.
 */
#include "quic/test_tools/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quic::test_tools {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the final name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory from " << tmpl;
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Nothing was created, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(std::string_view name, std::string_view data) const {
  std::ofstream f(File(name), std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quic::test_tools
