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

}  // namespace mpq
