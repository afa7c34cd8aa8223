// UTF-8 decoding, quoting and duration text for the formatter.
#include <algorithm>

#include "base/format.h"
#include "base/format_print_table.h"
#include "base/utf8.h"

namespace base {

namespace {

// Builds quoted strings and duration text in Go's style. Quoting walks the input rune by rune and
// escapes what IsPrintRune rejects; that check searches a sorted range table for non-ASCII.
// Durations are written backwards from the end of a fixed buffer, smallest unit first, and
// returned as a view, so the buffer must outlive it.
bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

bool BareASCII(char32_t r) { return r < 0x80 && IsPrintRune(r); }
bool BareRune(char32_t r) { return IsPrintRune(r); }

void AppendEscapedGoRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  base::AppendEscapedRune(out, r, quote, ascii_only ? BareASCII : BareRune);
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = static_cast<uint8_t>(s[i]);
    if (r >= 0x80) r = DecodeRune(s.substr(i), &w);
    // Only a malformed byte decodes to kRuneError with width 1; a real U+FFFD takes three bytes
    // and passes as a rune.
    if (w == 1 && r == kRuneError) {
      AppendByteEscape(out, static_cast<uint8_t>(s[i]));
    } else {
      AppendEscapedGoRune(out, r, quote, ascii_only);
    }
    i += w;
  }
  out += quote;
}

// fmtFrac and fmtInt of the duration text, writing right to left ending at buf[w].
size_t DurationFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Stays false through trailing zeros, which are dropped. With v 1500 and prec 3 it writes .5 and
  // leaves v at 1 for DurationInt.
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
  // Finds the first range starting after r, so only the one before it can hold r.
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
  // Negates in unsigned arithmetic, because the smallest int64 would overflow if negated as
  // signed.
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
      // The two UTF-8 bytes go in last first, since the buffer fills from right to left.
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
    // Once hours exist, zero minutes and seconds are still written: 7200 seconds gives 2h0m0s.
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

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  AppendQuotedWith(out, s, '"', ascii_only);
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  // Surrogates and values past 0x10FFFF become U+FFFD.
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedGoRune(out, r, '\'', ascii_only);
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
    // Width is 1 here, so this is an invalid byte, which a raw string could not show faithfully.
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace fmt_internal

}  // namespace base
