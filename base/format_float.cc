// Float to text in Go's forms: shortest digits that read back, fixed precisions, and
// the binary and hexadecimal forms.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"

namespace base::fmt_internal {

namespace {

// Decimal digits of a finite non-negative value: value = 0.d[0]d[1]... * 10^dp. No digits for 0.
struct Digits {
  char d[800];
  int nd = 0;
  // Position of the decimal point relative to d: 25.3 is "253" with dp 2, and 0.001 is "1" with dp
  // -2.
  int dp = 0;
};

// Parses to_chars' scientific output ("1.25e+06", "5e-324") into digits.
void DigitsFromScientific(const char* p, const char* end, bool trim, Digits* out) {
  out->nd = 0;
  // Needs finite input: "inf" and "nan" contain no 'e' to find. AppendFloatBody returns early for
  // both.
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') out->d[out->nd++] = *q;
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  if (trim) {
    while (out->nd > 0 && out->d[out->nd - 1] == '0') --out->nd;
  }
  if (out->nd == 0 || (out->nd == 1 && out->d[0] == '0')) {
    out->nd = 0;
    out->dp = 0;
    return;
  }
  // The point moves from after the first digit to before it, hence the one: "1.25e+06" becomes
  // "125" with dp 7.
  out->dp = exp + 1;
}

// For 32 bits the value is narrowed first, since 0.1f searched as a double would need many more
// digits than "0.1".
void ShortestDigits(double a, int bits, Digits* out) {
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  DigitsFromScientific(buf, r.ptr, true, out);
}

void PrecisionDigits(double a, int digits, Digits* out) {
  // The clamp also keeps the text within buf and the digits within Digits::d.
  if (digits > 767) digits = 767;  // a double has at most 767 significant decimal digits
  char buf[800];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, digits - 1);
  DigitsFromScientific(buf, r.ptr, true, out);
}

void AppendE(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.nd == 0 ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Digits past prec are cut, not rounded, so d must already be rounded to the wanted length.
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void AppendF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index into d of the i-th decimal; outside the stored digits it yields '0'. For 0.0012
      // ("12", dp -2) j runs -2, -1, 0, 1, giving "0012".
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

// The binary forms: 'b' is "<mantissa>p<exponent>" in decimal, 'x'/'X' hexadecimal
// "0x1.8p+01".
void AppendFloatBinary(std::string& out, double a, int bits, char fmt, int prec) {
  uint64_t mant;
  int exp;
  int mantbits;
  if (bits == 32) {
    auto f = static_cast<float>(a);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    mantbits = 23;
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    // A zero exponent field marks zero or a subnormal: no implicit leading bit, and the same scale
    // as field 1.
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp -= 127;
  } else {
    uint64_t b;
    std::memcpy(&b, &a, sizeof b);
    mantbits = 52;
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  char num[32];
  if (fmt == 'b') {
    out.append(num, std::to_chars(num, num + sizeof num, mant).ptr);
    out += 'p';
    // The mantissa prints as a whole number, so its fraction bits come off the exponent: 1.0 gives
    // "4503599627370496p-52".
    int e = exp - mantbits;
    if (e >= 0) out += '+';
    out.append(num, std::to_chars(num, num + sizeof num, e).ptr);
    return;
  }
  if (mant == 0) exp = 0;
  // Put the leading 1 (if any) at bit 60.
  mant <<= 60 - mantbits;
  // Only subnormals loop here; a normal value already has its leading 1 at bit 60.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even: extra holds the dropped bits scaled so that half is 1<<59, and an odd
    // last kept bit tips a tie upwards. With prec 0, 1.5 becomes 2, and the carry step below turns
    // that into "0x1p+01".
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading bit out of the word, leaving the next hex digit in the top four bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  out.append(num, std::to_chars(num, num + sizeof num, exp).ptr);
}

}  // namespace

// Takes one of three routes: the raw bits for 'b', 'x' and 'X'; to_chars directly for 'e', 'E' and
// 'f' with a precision; and Digits for shortest output and for 'g' and 'G'.
void AppendFloatBody(std::string& out, double a, int bits, char fmt, int prec) {
  if (std::isnan(a)) {
    out += "NaN";
    return;
  }
  if (std::isinf(a)) {
    out += "Inf";
    return;
  }
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    AppendFloatBinary(out, a, bits, fmt, prec);
    return;
  }
  if ((fmt == 'f' || fmt == 'e' || fmt == 'E') && prec >= 0) {
    // The largest double has 309 integer digits, so 340 beyond prec leaves room for them and the
    // point.
    std::string buf(static_cast<size_t>(prec) + 340, '\0');
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), a,
                      fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
    if (fmt == 'E') {
      for (char* p = buf.data(); p < r.ptr; ++p) {
        if (*p == 'e') *p = 'E';
      }
    }
    out.append(buf.data(), r.ptr);
    return;
  }
  bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    ShortestDigits(a, bits, &d);
  } else {
    // For 'g' and 'G' the precision counts significant digits, and 0 is treated as 1.
    PrecisionDigits(a, prec == 0 ? 1 : prec, &d);
    if (prec == 0) prec = 1;
  }
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(out, d, std::max(d.nd - 1, 0), fmt);
      return;
    case 'f':
      AppendF(out, d, std::max(d.nd - d.dp, 0));
      return;
    default:
      break;
  }
  if (shortest) prec = d.nd;
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // Shortest output switches to an exponent at a fixed point, whatever the digit count: 999999
  // stays as it is, 1000000 becomes "1e+06".
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd) prec = d.nd;
    AppendE(out, d, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  // Trailing zeros were trimmed from d, so using nd keeps them out of the fraction: 2.5 at
  // precision 5 prints "2.5", not "2.5000".
  if (prec > d.dp) prec = d.nd;
  AppendF(out, d, std::max(prec - d.dp, 0));
}

}  // namespace base::fmt_internal
