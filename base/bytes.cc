/*
 * Converts bytes to lower-case hexadecimal text and back, with the decoder accepting digits of
 * either case.
 */
#include "base/bytes.h"

namespace base {

std::string HexEncode(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    // Byte 0xa0 gives 'a' from its high half (10), then '0'.
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool HexDecode(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  // An odd length returns before this and leaves out untouched; a bad digit further on leaves the
  // pairs decoded so far in it.
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace base
