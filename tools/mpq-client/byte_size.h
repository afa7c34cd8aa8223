// Byte counts on the tools' command lines: a number with an optional B, KiB, MiB or GiB.
// Shared by mpq-client and mpq-gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag_set.h"

namespace mpq {

// The count is read as base/flag_set.h reads numbers. False for a negative or malformed count,
// an unknown unit or a product past 64 bits, with the reason in `why`.
inline bool ParseBytes(std::string_view v, uint64_t& out, std::string* why = nullptr) {
  std::string reason;
  auto fail = [&](std::string r) {
    if (why) *why = std::move(r);
    return false;
  };
  struct Unit {
    std::string_view name;
    uint64_t mul;
  };
  constexpr Unit kUnits[] = {
      {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}, {"B", 1}};
  uint64_t mul = 1;
  std::string_view digits = v;
  for (const Unit& u : kUnits) {
    if (digits.size() > u.name.size() && digits.ends_with(u.name)) {
      digits.remove_suffix(u.name.size());
      mul = u.mul;
      break;
    }
  }
  if (!digits.empty() && digits[0] == '-') return fail("must not be negative");
  uint64_t n = 0;
  if (!base::ParseGoUint(digits, &n, &reason)) {
    return fail(reason + " (want a count with an optional B, KiB, MiB or GiB)");
  }
  if (n > UINT64_MAX / mul) return fail("value out of range");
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
