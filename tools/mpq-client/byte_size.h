// Byte counts on the tools' command lines: a number with an optional B, KiB, MiB or GiB.
// Shared by mpq-client and mpq-gateway.
#pragma once

#include <cstdint>
#include <string>

namespace mpq {

// False for an unknown unit or a count past 64 bits; std::stoull's exceptions pass to the
// caller's "bad number".
inline bool ParseBytes(const std::string& v, uint64_t& out) {
  size_t pos = 0;
  unsigned long long n = std::stoull(v, &pos);
  std::string unit = v.substr(pos);
  uint64_t mul = unit.empty() || unit == "B" ? 1
                 : unit == "KiB"             ? 1ull << 10
                 : unit == "MiB"             ? 1ull << 20
                 : unit == "GiB"             ? 1ull << 30
                                             : 0;
  if (mul == 0 || n > UINT64_MAX / mul) return false;
  out = n * mul;
  return true;
}

// The size of one application write (and read) of the test tools: 32 KiB by default, what a
// relay moving TCP reads writes; larger sizes show what the session does with fewer hand-offs.
constexpr uint64_t kDefaultWriteSize = 32 << 10;
constexpr uint64_t kMaxWriteSize = 64 << 20;

inline bool ParseWriteSize(const std::string& v, uint64_t& out, std::string& err) {
  if (!ParseBytes(v, out) || out == 0 || out > kMaxWriteSize) {
    err = "--write-size must be 1B to 64MiB";
    return false;
  }
  return true;
}

}  // namespace mpq
