/*
 * Converts between UTF-8 bytes and code points and writes escapes for quoted text. Decoding never
 * fails outright: a bad sequence yields the error rune with width 1, so a caller can step one byte
 * and go on. The escaper takes code points, so bytes that decode to nothing need AppendByteEscape
 * instead.
 */
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Emits the highest nibble first and keeps leading zeros: 0x85 with four digits shifts by 12, 8,
  // 4 and 0 and gives 0085.
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  *width = 1;
  if (s.empty()) return kRuneError;
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return b0;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the error return,
  // as do lone continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // Narrowing the second byte is enough to reject bad ranges: E0 needs A0 or more to reach
    // U+0800, ED stops at 9F before the surrogates, F0 needs 90 to reach U+10000, and F4 stops at
    // 8F to end at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return kRuneError;
    auto b = static_cast<uint8_t>(s[i]);
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return kRuneError;
    // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  *width = n;
  return r;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    DecodeRune(s.substr(i), &w);
    // The width is at least 1 even for a bad byte, so the loop always advances.
    i += w;
  }
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendByteEscape(std::string& out, uint8_t b) {
  out += "\\x";
  AppendHex(out, b, 2);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, BareRune bare) {
  // Tested before bare, so a predicate that accepts everything still cannot leave the delimiter or
  // a backslash unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (bare(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendByteEscape(out, static_cast<uint8_t>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace base
