/*
 * Parses a signed decimal by hand, building the value in 64 bits and checking the 16-bit range
 * only after the last character.
 */
#include "mpcore/accstart/int16_text.h"

#include <string>

#include "base/format.h"

namespace corvane::accstart {

base::Error ParseInt16(std::string_view text, int16_t& out) {
  out = 0;
  auto fail = [&](const char* why) {
    return base::Error::New(base::Sprintf("strconv.ParseInt: parsing %q: %s", std::string(text), why));
  };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  int64_t v = 0;
  bool over = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail("invalid syntax");
    if (!over) {
      v = v * 10 + (text[i] - '0');
      // Stops adding digits before v can overflow, while the loop still checks the rest: 99999x is
      // a syntax error, not a range error. 40000 itself passes here and fails the check below.
      if (v > 40000) over = true;
    }
  }
  if (neg) v = -v;
  if (over || v > INT16_MAX || v < INT16_MIN) {
    out = (neg ? INT16_MIN : INT16_MAX);
    return fail("value out of range");
  }
  out = static_cast<int16_t>(v);
  return {};
}

}  // namespace corvane::accstart
