// A fresh directory under $TMPDIR (or /tmp) with a unique name, removed with everything in
// it when the object goes away. Unique names keep parallel tests and several build trees
// on one machine from overwriting each other's files.
#pragma once

#include <string>
#include <string_view>

namespace quic::test_tools {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made (the constructor then fails the test).
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view data) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace quic::test_tools
