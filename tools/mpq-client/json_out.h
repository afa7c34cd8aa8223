// JSON lines own standard output; the library's log lines go to standard error. Shared by
// mpq-client and mpq-gateway.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace mpq {

inline FILE* JsonOut() {
  static FILE* out = [] {
    int fd = dup(1);
    dup2(2, 1);
    return fdopen(fd, "w");
  }();
  return out;
}

inline void PrintJson(const nlohmann::json& j) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fputs((j.dump() + "\n").c_str(), JsonOut());
  std::fflush(JsonOut());
}

// One line on standard error in a single write, so that log lines written by the library's
// threads at the same moment cannot land inside it.
inline void SayError(const std::string& tool, const std::string& text) {
  const std::string line = tool + ": " + text + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace mpq
