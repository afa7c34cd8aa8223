// The handshake cache is read back from files another run (or anyone with the directory)
// wrote. Arbitrary contents for its four files must load or fail cleanly, and what loads
// must be what the files hold.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quic/internal/handshake/handshake_cache.h"

namespace {

using namespace quic::handshake;  // NOLINT

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kHost = "gw.test";

// The cache's own files for kHost, found by letting it write them once.
struct CacheDir {
  CacheDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hscache-fuzz.XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    StoreHandshakeCache(dir, kHost, {{1}, {2}, {3}});
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Check(files.size() == 4);
  }
  ~CacheDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::vector<std::filesystem::path> files;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CacheDir cache;
  // The first bytes cut the rest into the four files' contents.
  std::vector<std::string> parts;
  size_t pos = std::min<size_t>(size, 3);
  for (size_t i = 0; i < 4; ++i) {
    size_t len = i < 3 && i < pos ? std::min<size_t>(data[i], size - pos) : size - pos;
    parts.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  for (size_t i = 0; i < 4; ++i) {
    std::ofstream(cache.files[i], std::ios::binary | std::ios::trunc) << parts[i];
  }
  auto got = LoadHandshakeCache(cache.dir, kHost);
  if (got.ok()) {
    // Sorted: cert, scfg, sni, stk.
    Check(parts[2] == kHost);
    Check(std::string(got->certData.begin(), got->certData.end()) == parts[0]);
    Check(std::string(got->scfgData.begin(), got->scfgData.end()) == parts[1]);
    Check(std::string(got->stk.begin(), got->stk.end()) == parts[3]);
  }
  return 0;
}
