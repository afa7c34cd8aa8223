// Numbers on the test tools' command lines, read one way for every option: Go's integer forms
// (base/flag_set.h), then a range check. A bad value gets an error naming the option, the text
// and the reason, never an exception or a wrapped value. Shared by mpq-client and mpq-gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/flag_set.h"
#include "base/format.h"

namespace mpq {

// `text` as a T within [lo, hi]; false with `err` set otherwise.
template <class T>
bool ParseToolNumber(std::string_view flag, std::string_view text, T lo, T hi, T& out,
                     std::string& err) {
  static_assert(std::is_integral_v<T>);
  std::string why;
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!base::ParseGoInt(text, &v, &why)) {
      err = base::Sprintf("%s: bad number %q: %s", flag, text, why);
      return false;
    }
    if (v < static_cast<int64_t>(lo) || v > static_cast<int64_t>(hi)) {
      err = base::Sprintf("%s: %s is out of range (%d to %d)", flag, text, static_cast<int64_t>(lo),
                          static_cast<int64_t>(hi));
      return false;
    }
    out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!text.empty() && text[0] == '-') {
      err = base::Sprintf("%s: must not be negative, got %q", flag, text);
      return false;
    }
    if (!base::ParseGoUint(text, &v, &why)) {
      err = base::Sprintf("%s: bad number %q: %s", flag, text, why);
      return false;
    }
    if (v < static_cast<uint64_t>(lo) || v > static_cast<uint64_t>(hi)) {
      err = base::Sprintf("%s: %s is out of range (%d to %d)", flag, text,
                          static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
      return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

// A comma-separated list of numbers within [lo, hi] ("39,43"); an empty item is an error.
template <class T>
bool ParseToolNumberList(std::string_view flag, std::string_view text, T lo, T hi,
                         std::vector<T>& out, std::string& err) {
  out.clear();
  for (size_t pos = 0;;) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) {
      err = base::Sprintf("%s: empty item in %q", flag, text);
      return false;
    }
    T v{};
    if (!ParseToolNumber(flag, item, lo, hi, v, err)) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

}  // namespace mpq
