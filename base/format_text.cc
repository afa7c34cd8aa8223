// UTF-8 decoding, quoting and duration text for the formatter.
#include <algorithm>

#include "base/format.h"
#include "base/format_print_table.h"

namespace base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrintRune(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrintRune(r)) {
    fmt_internal::AppendRune(out, r);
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
    out += "\\x";
    AppendHex(out, r, 2);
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

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = static_cast<uint8_t>(s[i]);
    if (r >= 0x80) r = fmt_internal::DecodeRune(s.substr(i), &w);
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    i += w;
  }
  out += quote;
}

// fmtFrac and fmtInt of the duration text, writing right to left ending at buf[w].
size_t DurationFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t DurationInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}
}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const fmt_internal::PrintRange* begin = fmt_internal::kPrintRanges;
  const fmt_internal::PrintRange* end = begin + fmt_internal::kPrintRangeCount;
  const fmt_internal::PrintRange* it = std::upper_bound(
      begin, end, r, [](char32_t v, const fmt_internal::PrintRange& pr) { return v < pr.lo; });
  return it != begin && r <= (it - 1)->hi;
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, '"', ascii_only);
  return out;
}

namespace fmt_internal {
std::string_view FormatDuration(DurationBuf& buf_, Duration d) {
  char* buf = buf_.data();
  size_t w = buf_.size();
  int64_t ns = d.Nanos();
  bool neg = ns < 0;
  uint64_t u = static_cast<uint64_t>(ns);
  if (neg) u = ~u + 1;
  if (u < 1000000000) {
    // Below one second the unit shrinks: "1.2ms", "625µs", "8ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = DurationFrac(buf, w, u, prec);
    w = DurationInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = DurationFrac(buf, w, u, 9);
    w = DurationInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = DurationInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = DurationInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string_view(buf + w, buf_.size() - w);
}
}  // namespace fmt_internal

void AppendDuration(std::string& out, Duration d) {
  fmt_internal::DurationBuf buf;
  out += fmt_internal::FormatDuration(buf, d);
}

std::string DurationString(Duration d) {
  std::string s;
  AppendDuration(s, d);
  return s;
}

namespace fmt_internal {

char32_t DecodeRune(std::string_view s, size_t* width) {
  *width = 1;
  if (s.empty()) return kRuneError;
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return b0;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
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

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  AppendQuotedWith(out, s, '"', ascii_only);
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = DecodeRune(s.substr(i), &w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;  // invisible, so not left bare
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace fmt_internal

}  // namespace base
