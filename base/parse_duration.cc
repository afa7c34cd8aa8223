/*
 * Parses texts such as "1h30m" or "-1.5s" into nanoseconds: an optional sign, then number and unit
 * pairs that are added up. The helpers take what they read off the front of the view, so the loop
 * ends when the text is used up. Magnitudes stay unsigned and may reach 2^63, with the sign
 * applied last, so that the lowest int64 value can be parsed too.
 */
#include "base/parse_duration.h"

#include <cstdint>

#include "base/format.h"

namespace base {
namespace {

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(INT64_MAX);

// Leading decimal digits of s as a number; false when they overflow 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so v * 10 cannot wrap around.
    if (v > kMaxInt64 / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxInt64 + 1) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Digits of a fraction: keeps what fits, counting the scale, and drops the rest.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Goes on counting digits so that the dropped ones are still removed from s.
    if (overflow) continue;
    if (v > kMaxInt64 / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxInt64 + 1) {
      overflow = true;
      continue;
    }
    v = y;
    // For "25" this ends with x = 25 and scale = 100.
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = Quote(text);
  auto invalid = [&] { return Errorf("time: invalid duration %s", quoted); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return invalid();
    bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      LeadingFraction(s, &f, &scale);
      post = s.size() != n;
    }
    // A dot needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Errorf("time: missing unit in duration %s", quoted);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) return Errorf("time: unknown unit %s in duration %s", Quote(u), quoted);
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > (kMaxInt64 + 1) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 to the whole
      // second.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxInt64 + 1) return invalid();
    }
    d += v;
    if (d > kMaxInt64 + 1) return invalid();
  }
  // Unsigned negation also covers d = 2^63, which becomes INT64_MIN; without the minus sign that
  // value is refused below.
  if (neg) return Duration::Nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMaxInt64) return invalid();
  return Duration::Nanoseconds(static_cast<int64_t>(d));
}

}  // namespace base
