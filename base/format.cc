/*
 * Expands Go-style format strings such as "%-8s|%+d" into text appended to the caller's string.
 * Format scans the string, gathers a directive's flags, width and precision in one Formatter, and
 * hands the argument to its print callback, which can call back into the Fmt and Print methods.
 * Those pick a form from verb_ and apply the width, mainly through Pad. The flags are shared
 * state, so a method that changes one for its own use puts it back, because the same directive may
 * still have list elements to print. A Fmt method that returns false has written nothing: the verb
 * does not suit the value.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base {

namespace {

// The character at index 16 is the prefix letter, so digits[16] yields "0x" or "0X" in the same
// case as the digits.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
// Widths and precisions past this are treated as mistakes, as Go's fmt does.
constexpr int kMaxNum = 1000000;

// The limit itself is allowed: 1000000 passes and 1000001 does not.
bool TooLarge(int64_t x) { return x > kMaxNum || x < -kMaxNum; }

// Reads a decimal number at format[i]; a number too long to be sane consumes the whole rest.
void ParseNum(std::string_view format, size_t& i, int* num, bool* present) {
  *num = 0;
  *present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Checked before a further digit is added, so num never exceeds 10000009 and the
    // multiplication cannot overflow an int.
    if (TooLarge(*num)) {
      *num = 0;
      *present = false;
      // For a width or precision this leaves Format at the end of the string, where it reports
      // NOVERB. For an "[n]" index the end is the closing bracket, and present being false marks
      // the index as bad.
      i = format.size();
      return;
    }
    *num = *num * 10 + (format[i] - '0');
    *present = true;
    ++i;
  }
}

// Fetches the value for a "*" width or precision. On failure *out is 0, so the caller can go on
// with the directive.
bool IntFromArg(const fmt_internal::Arg* args, size_t n, size_t& argn, int* out) {
  *out = 0;
  if (argn >= n) return false;
  int64_t v = 0;
  bool ok = args[argn].to_int(args[argn].ptr, &v);
  // The argument is used up even when it is not a usable integer, so the verb takes the one after
  // it.
  ++argn;
  if (!ok || TooLarge(v)) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Resets what a directive can set. The verb, depth and erroring state are left alone, as they are
// set anew for each argument, and wrapped_ has to last for the whole Format call.
void Formatter::ClearFlags() {
  wid_ = prec_ = 0;
  wid_present_ = prec_present_ = minus_ = plus_ = sharp_ = space_ = zero_ = false;
  plus_v_ = sharp_v_ = false;
}

// Tells whether a value with its own text form should print as that text. It is off for %#v, which
// shows structure, and inside a bad-verb report, which shows the underlying value.
bool Formatter::UseStringer() const {
  if (erroring_ || sharp_v_) return false;
  switch (verb_) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      return true;
    default:
      return false;
  }
}

// A count of zero or less is accepted, so callers can pass width minus length without checking the
// sign.
void Formatter::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

// Width counts runes, not bytes: a single two-byte letter under %3s gets two pad characters. Left
// alignment pads with spaces, because Format clears zero_ whenever it sets minus_.
void Formatter::Pad(std::string_view s) {
  if (!wid_present_ || wid_ == 0) {
    out_ += s;
    return;
  }
  int width = wid_ - static_cast<int>(fmt_internal::RuneCount(s));
  if (!minus_) {
    WritePadding(width);
    out_ += s;
  } else {
    out_ += s;
    WritePadding(width);
  }
}

void Formatter::PadString(std::string_view s) { Pad(s); }

bool Formatter::FmtBool(bool v) {
  if (verb_ != 't' && verb_ != 'v') return false;
  Pad(v ? "true" : "false");
  return true;
}

// The value arrives as 64 raw bits, and is_signed decides whether the top bit means negative.
// Under %#v unsigned values come out in hex and signed ones in decimal.
bool Formatter::FmtInteger(uint64_t v, bool is_signed) {
  switch (verb_) {
    case 'v':
      if (sharp_v_ && !is_signed) {
        FmtInt0x(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb_, false);
      }
      return true;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb_, false);
      return true;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb_, false);
      return true;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb_, false);
      return true;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb_, false);
      return true;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb_, true);
      return true;
    case 'c':
      FmtC(v);
      return true;
    case 'q':
      FmtQc(v);
      return true;
    case 'U':
      FmtUnicode(v);
      return true;
    default:
      return false;
  }
}

// Borrows sharp_ to ask FmtIntegerBase for the 0x prefix and then restores it, so later elements
// of the same directive see the original flag.
void Formatter::FmtInt0x(uint64_t v, bool leading0x) {
  bool sharp = sharp_;
  sharp_ = leading0x;
  FmtIntegerBase(v, 16, false, 'v', false);
  sharp_ = sharp;
}

// Builds the number from right to left at the end of a buffer: digits, leading zeros, base prefix,
// then sign. The order matters, since each part goes in front of the one before.
void Formatter::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64_t too, whose magnitude,
  // 2^63, fits in uint64_t.
  if (negative) u = ~u + 1;
  char small[72];
  std::string big;
  char* buf = small;
  size_t len = sizeof small;
  if (wid_present_ || prec_present_) {
    // The local array holds 64 binary digits plus prefix and sign. A width or precision can demand
    // more zeros than that, so both are added to the size.
    size_t need = 3 + static_cast<size_t>(wid_) + static_cast<size_t>(prec_) + 72;
    if (need > len) {
      big.resize(need);
      buf = big.data();
      len = need;
    }
  }
  int prec = 0;
  if (prec_present_) {
    prec = prec_;
    // An explicit precision of 0 prints the value 0 as no digits at all, just the width filled
    // with spaces.
    if (prec == 0 && u == 0) {
      bool old = zero_;
      zero_ = false;
      WritePadding(wid_);
      zero_ = old;
      return;
    }
  } else if (zero_ && wid_present_) {
    // Zero padding is turned into a digit count with room kept for the sign: %06d of -42 gives
    // prec 5, digits "00042" and the result "-00042". A base prefix is not deducted, so %#06x of
    // 255 gives "0x0000ff", eight characters.
    prec = wid_;
    if (negative || plus_ || space_) --prec;
  }
  size_t i = len;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    default:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The loops stop with one digit left, so this writes the leading digit, and a plain "0" when the
  // value is 0.
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(len - i)) buf[--i] = '0';
  if (sharp_) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Zeros added by the precision already serve as the octal prefix, so no second one is
        // written.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (plus_) {
    buf[--i] = '+';
  } else if (space_) {
    buf[--i] = ' ';
  }
  // Zero padding was done as precision above (or is overridden by an explicit precision).
  bool old = zero_;
  zero_ = false;
  Pad(std::string_view(buf + i, len - i));
  zero_ = old;
}

// Values beyond the last code point become U+FFFD. The test runs on all 64 bits, before the cast
// could cut a large value down to a valid rune.
void Formatter::FmtC(uint64_t c) {
  std::string s;
  fmt_internal::AppendRune(s, c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c));
  Pad(s);
}

void Formatter::FmtQc(uint64_t c) {
  std::string s;
  fmt_internal::AppendQuotedRune(s, c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c), plus_);
  Pad(s);
}

// Pads the hex digits to at least four, so 65 gives "U+0041"; a precision above 4 raises that
// minimum. With '#' a printable rune follows in quotes, as in "U+0041 'A'".
void Formatter::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (prec_present_ && prec_ > 4) prec = prec_;
  std::string s = "U+";
  char hex[17];
  int n = 0;
  uint64_t x = u;
  // Digits are collected lowest first and copied out in reverse. The do loop gives 0 one digit,
  // and 16 digits are enough for 64 bits.
  do {
    hex[n++] = kUpperDigits[x & 0xF];
    x >>= 4;
  } while (x != 0);
  for (int k = n; k < prec; ++k) s += '0';
  while (n > 0) s += hex[--n];
  if (sharp_ && u <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(u))) {
    s += " '";
    fmt_internal::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool old = zero_;
  zero_ = false;
  Pad(s);
  zero_ = old;
}

// Chooses the strconv-style form and default precision for the verb; FmtFloatInto replaces that
// default when the directive carries its own precision.
bool Formatter::FmtFloat(double v, int bits) {
  switch (verb_) {
    case 'v':
      FmtFloatPrec(v, bits, 'g', -1);
      return true;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatPrec(v, bits, static_cast<char>(verb_), -1);
      return true;
    case 'f':
    case 'F':
      FmtFloatPrec(v, bits, 'f', 6);
      return true;
    case 'e':
    case 'E':
      FmtFloatPrec(v, bits, static_cast<char>(verb_), 6);
      return true;
    default:
      return false;
  }
}

void Formatter::FmtFloatPrec(double v, int bits, char verb, int prec) {
  // Reused per thread: nothing in here calls back into code that could format.
  thread_local std::string num;
  num.clear();
  FmtFloatInto(num, v, bits, verb, prec);
  if (num.capacity() > 4096) std::string().swap(num);  // after a huge precision
}

// Keeps a sign in num[0] throughout, so the body starts at num[1], and decides only at the end
// whether a '+' is shown.
void Formatter::FmtFloatInto(std::string& num, double v, int bits, char verb, int prec) {
  if (prec_present_) prec = prec_;
  // The sign bit is read rather than comparing with zero, so -0.0 keeps its minus. A NaN's sign
  // bit is ignored.
  num += std::signbit(v) && !std::isnan(v) ? '-' : '+';
  fmt_internal::AppendFloatBody(num, std::fabs(v), bits, verb, prec);
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinities and NaN are padded with spaces, never zeros. Infinity keeps its sign, "+Inf", while
  // NaN drops it unless '+' or a space was asked for.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = zero_;
    zero_ = false;
    std::string_view s = num;
    if (num[1] == 'N' && !space_ && !plus_) s.remove_prefix(1);
    Pad(s);
    zero_ = old;
    return;
  }
  if (sharp_ && verb != 'b') AlternateFloat(num, verb, prec);
  if (plus_ || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (zero_ && wid_present_ && wid_ > static_cast<int>(num.size())) {
      // For example %+08.2f of 3.14159 has num "+3.14", five characters, so the sign, three zeros
      // and the digits make "+0003.14". Padding the whole text would put the zeros before the
      // sign.
      out_ += num[0];
      WritePadding(wid_ - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

namespace {
// Cuts s to at most prec runes, stepping by whole decoded runes so that no multi-byte character is
// split.
std::string_view Truncate(std::string_view s, bool present, int prec) {
  if (!present) return s;
  size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n >= prec) return s.substr(0, i);
    size_t w;
    fmt_internal::DecodeRune(s.substr(i), &w);
    i += w;
  }
  return s;
}
}  // namespace

// The '#' form: always a decimal point, and for %g the trailing zeros up to the precision.
void Formatter::AlternateFloat(std::string& num, char verb, int prec) {
  // Counts how many significant digits are still owed. With "+1.5" and no precision, 6 less the
  // two digits seen leaves 4 zeros, giving "1.50000".
  int digits = 0;
  if (verb == 'g' || verb == 'G' || verb == 'x' || verb == 'X') digits = prec == -1 ? 6 : prec;
  std::string tail;
  bool has_point = false;
  bool nonzero = false;
  for (size_t i = 1; i < num.size(); ++i) {
    char ch = num[i];
    if (ch == '.') {
      has_point = true;
      continue;
    }
    if (ch == 'p' || ch == 'P' || ((ch == 'e' || ch == 'E') && verb != 'x' && verb != 'X')) {
      // The exponent is set aside so the point and zeros land before it: "+1e+06" becomes
      // "+1.00000e+06". In hex forms 'e' is a digit, so only 'p' ends the number there.
      tail.assign(num, i);
      num.resize(i);
      break;
    }
    if (ch != '0') nonzero = true;
    if (nonzero) --digits;  // significant digits from the first non-zero one
  }
  if (!has_point) {
    if (num.size() == 2 && num[1] == '0') --digits;  // a lone leading 0 counts once
    num += '.';
  }
  if (digits > 0) num.append(static_cast<size_t>(digits), '0');
  num += tail;
}

bool Formatter::FmtString(std::string_view s) {
  switch (verb_) {
    case 'v':
      if (sharp_v_) {
        FmtQuoted(s);
      } else {
        Pad(Truncate(s, prec_present_, prec_));
      }
      return true;
    case 's':
      Pad(Truncate(s, prec_present_, prec_));
      return true;
    case 'x':
      FmtSx(s, false);
      return true;
    case 'X':
      FmtSx(s, true);
      return true;
    case 'q':
      FmtQuoted(s);
      return true;
    default:
      return false;
  }
}

// The precision cuts the text before quoting, so the closing quote always survives: %.2q of abc
// gives "ab" in quotes. Backquotes need both '#' and text that can stand in them unescaped.
void Formatter::FmtQuoted(std::string_view s) {
  s = Truncate(s, prec_present_, prec_);
  std::string q;
  if (sharp_ && fmt_internal::CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
  } else {
    fmt_internal::AppendQuoted(q, s, plus_);
  }
  Pad(q);
}

// Here precision limits the bytes taken, not the hex digits written. The output length is worked
// out beforehand because the digits go straight to out_ without passing through Pad.
void Formatter::FmtSx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  if (prec_present_ && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (space_) {
      // With both flags each byte takes four characters: two bytes give 2 * 2 * 2 = 8, plus one
      // separator, 9 in all, as in "0x61 0x62".
      if (sharp_) width *= 2;
      width += length - 1;
    } else if (sharp_) {
      width += 2;
    }
  } else {
    // Empty input prints no "0x" prefix, only the padding.
    if (wid_present_) WritePadding(wid_);
    return;
  }
  if (wid_present_ && wid_ > width && !minus_) WritePadding(wid_ - width);
  if (sharp_) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (space_ && i > 0) {
      out_ += ' ';
      if (sharp_) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    auto c = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (wid_present_ && wid_ > width && minus_) WritePadding(wid_ - width);
}

// For 'v' and 'd' the bytes print as a list of numbers, and width and flags apply to each element,
// not to the list as a whole. The other verbs treat the bytes as one string.
bool Formatter::FmtBytes(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb_) {
    case 'v':
    case 'd':
      if (sharp_v_) {
        out_ += "[]byte{";
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_ += ", ";
          FmtInt0x(b[i], true);
        }
        out_ += '}';
      } else {
        out_ += '[';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) out_ += ' ';
          FmtIntegerBase(b[i], 10, false, verb_, false);
        }
        out_ += ']';
      }
      return true;
    case 's':
      Pad(Truncate(s, prec_present_, prec_));
      return true;
    case 'x':
      FmtSx(s, false);
      return true;
    case 'X':
      FmtSx(s, true);
      return true;
    case 'q':
      FmtQuoted(s);
      return true;
    default:
      return false;
  }
}

// The address prints with 0x by default and '#' removes it, the reverse of its effect on integers.
// A null pointer is "<nil>" under %v but "0x0" under %p.
bool Formatter::FmtPointer(const void* p, std::string_view type_name) {
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb_) {
    case 'v':
      if (sharp_v_) {
        out_ += '(';
        out_ += type_name;
        out_ += ")(";
        if (u == 0) {
          out_ += "nil";
        } else {
          FmtInt0x(u, true);
        }
        out_ += ')';
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        FmtInt0x(u, !sharp_);
      }
      return true;
    case 'p':
      FmtInt0x(u, !sharp_);
      return true;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      return FmtInteger(u, false);
    default:
      return false;
  }
}

void Formatter::PrintDuration(Duration d) {
  fmt_internal::DurationBuf buf;
  FmtString(fmt_internal::FormatDuration(buf, d));
}

// Handles the null error first, then %w, then the verbs that print the message, and last the form
// that shows the error as a record.
void Formatter::PrintError(const Error& e) {
  if (!e) {
    PrintNil("error(nil)");
    return;
  }
  if (verb_ == 'w' && !erroring_) {
    if (wrapped_ == nullptr) {
      BadVerb(e);  // %w belongs to Errorf
      return;
    }
    // The first non-null error given to %w is kept; later ones still print their text.
    if (!*wrapped_) *wrapped_ = e;
    // FmtString does not know 'w', so the verb is switched to 'v' for this call and then restored.
    verb_ = 'v';
    FmtString(e.Text());
    verb_ = 'w';
    return;
  }
  if (UseStringer()) {
    FmtString(e.Text());
    return;
  }
  // Without its message method an error shows as the record behind it.
  if (sharp_v_) {
    out_ += "&errors.errorString{s:";
    fmt_internal::AppendQuoted(out_, e.Text(), false);
    out_ += '}';
    return;
  }
  out_ += "&{";
  // The text counts as a nested value while it prints, so depth_ has to go back down before the
  // closing brace.
  ++depth_;
  if (!FmtString(e.Text())) BadVerb(e.Text());
  --depth_;
  out_ += '}';
}

// Inside a list or record a nil is written without width. At the top level %v pads it, and any
// other verb gives a report such as "%!d(<nil>)".
void Formatter::PrintNil(std::string_view sharp_form) {
  if (depth_ > 0) {
    out_ += sharp_v_ ? sharp_form : "<nil>";
  } else if (verb_ == 'v') {
    Pad("<nil>");
  } else {
    out_ += "%!";
    fmt_internal::AppendRune(out_, verb_);
    out_ += "(<nil>)";
  }
}

// Opens a report of the form "%!verb(type=value)". The value then prints with 'v', and erroring_
// keeps UseStringer false until EndBadVerb, which needs the original verb passed back in.
void Formatter::BeginBadVerb(std::string_view type_name) {
  erroring_ = true;
  out_ += "%!";
  fmt_internal::AppendRune(out_, verb_);
  out_ += '(';
  out_ += type_name;
  out_ += '=';
  verb_ = 'v';
}

void Formatter::EndBadVerb(char32_t verb) {
  out_ += ')';
  verb_ = verb;
  erroring_ = false;
}

void Formatter::BeginList(std::string_view type_name) {
  if (sharp_v_) {
    out_ += type_name;
    out_ += '{';
  } else {
    out_ += '[';
  }
  // Must be matched by EndList, which closes maps as well, since both kinds end in the same
  // bracket and share depth_.
  ++depth_;
}

void Formatter::BeginMap(std::string_view type_name) {
  if (sharp_v_) {
    out_ += type_name;
    out_ += '{';
  } else {
    out_ += "map[";
  }
  ++depth_;
}

void Formatter::ListSep(size_t i) {
  if (i > 0) out_ += sharp_v_ ? ", " : " ";
}

void Formatter::EndList() {
  --depth_;
  out_ += sharp_v_ ? '}' : ']';
}

namespace fmt_internal {

// Takes the next name off a comma-separated list and trims the spaces around it. The comma stays
// in names and is skipped by the following call: "a, bc" yields "a", leaves ", bc", then yields
// "bc". An exhausted list yields an empty name.
std::string_view RecordPrinter::NextName(std::string_view& names) {
  size_t i = 0;
  while (i < names.size() && (names[i] == ' ' || names[i] == ',')) ++i;
  size_t j = names.find(',', i);
  if (j == std::string_view::npos) j = names.size();
  std::string_view name = names.substr(i, j - i);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  names.remove_prefix(j);
  return name;
}

void RecordPrinter::Open() {
  open_ = true;
  if (f_.sharp_v_) f_.out_ += name_;
  f_.out_ += '{';
}

// A record that has not been opened by now is opened here, so it still prints as a balanced "{}".
void RecordPrinter::Close() {
  if (!open_) Open();
  f_.out_ += '}';
}

// A malformed directive never stops the program or throws an error of its own: a marker such as
// "%!(NOVERB)" goes into the output instead. argn is the next argument to use, and "*" values
// advance it just as verbs do.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n, Error* wrapped) {
  Formatter f(out);
  f.wrapped_ = wrapped;
  size_t argn = 0;
  bool reordered = false;
  const size_t end = format.size();
  size_t i = 0;
  // The caller must have checked argn < n, as the argument is read without a test.
  auto print_arg = [&](char32_t verb) {
    const Arg& a = args[argn++];
    f.verb_ = verb;
    f.depth_ = 0;
    f.erroring_ = false;
    // Under 'v' the flags '#' and '+' select a style for the whole value. Moving them out of
    // sharp_ and plus_ keeps them from reaching the numbers inside, so %+v of 5 prints "5", not
    // "+5".
    if (verb == 'v') {
      f.sharp_v_ = f.sharp_;
      f.sharp_ = false;
      f.plus_v_ = f.plus_;
      f.plus_ = false;
    }
    if (verb == 'T') {
      std::string t = a.type_name(a.ptr);
      f.Pad(Truncate(t, f.prec_present_, f.prec_));
      return;
    }
    a.print(f, a.ptr);
  };
  while (i < end) {
    // Literal text up to the next '%' is copied in one piece.
    const char* pct = static_cast<const char*>(std::memchr(format.data() + i, '%', end - i));
    size_t next = pct ? static_cast<size_t>(pct - format.data()) : end;
    if (next > i) out.append(format.data() + i, next - i);
    i = next;
    if (i >= end) break;
    ++i;  // the '%'
    f.ClearFlags();
    bool done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp_ = true;
      } else if (c == '0') {
        f.zero_ = !f.minus_;  // zero padding only to the left
      } else if (c == '+') {
        f.plus_ = true;
      } else if (c == '-') {
        f.minus_ = true;
        f.zero_ = false;
      } else if (c == ' ') {
        f.space_ = true;
      } else {
        // A short path for directives with flags only, such as %d or %-v. Upper-case verbs, and a
        // directive with no argument left, go through the full parse below.
        if (c >= 'a' && c <= 'z' && argn < n) {
          print_arg(static_cast<char32_t>(c));
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;
    bool good_index = true;
    // An explicit argument index, "[n]", one-based, selects the next argument.
    auto arg_index = [&]() {
      if (i >= end || format[i] != '[') return false;
      reordered = true;
      size_t close = format.find(']', i + 1);
      if (format.size() - i < 3 || close == std::string_view::npos) {
        ++i;  // a lone '[' is consumed and the index is bad
        good_index = false;
        return false;
      }
      size_t j = i + 1;
      int num = 0;
      bool present = false;
      ParseNum(format.substr(0, close), j, &num, &present);
      bool ok = present && j == close;
      i = close + 1;
      if (ok && num >= 1 && static_cast<size_t>(num) <= n) {
        // Later directives carry on from here, so after "%[2]d" a plain "%d" takes the third
        // argument.
        argn = static_cast<size_t>(num - 1);
        return true;
      }
      good_index = false;
      // A well-formed but out-of-range index still returns true, so parsing continues as after a
      // valid one; good_index being false leads to BADINDEX once the verb is known.
      return ok;
    };
    bool after_index = arg_index();
    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present_ = IntFromArg(args, n, argn, &f.wid_);
      if (!f.wid_present_) out += "%!(BADWIDTH)";
      // A negative "*" width means left alignment: -5 acts like "%-5d". IntFromArg has bounded the
      // magnitude, so the negation cannot overflow.
      if (f.wid_ < 0) {
        f.wid_ = -f.wid_;
        f.minus_ = true;
        f.zero_ = false;
      }
      after_index = false;
    } else {
      ParseNum(format, i, &f.wid_, &f.wid_present_);
      if (after_index && f.wid_present_) good_index = false;  // "%[3]2d"
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_index = false;  // "%[3].2d"
      after_index = arg_index();
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present_ = IntFromArg(args, n, argn, &f.prec_);
        // A negative "*" precision is dropped and reported as BADPREC, unlike a negative width.
        if (f.prec_ < 0) {
          f.prec_ = 0;
          f.prec_present_ = false;
        }
        if (!f.prec_present_) out += "%!(BADPREC)";
        after_index = false;
      } else {
        ParseNum(format, i, &f.prec_, &f.prec_present_);
        // A point without digits means precision 0, so "%.f" prints no decimals.
        if (!f.prec_present_) {
          f.prec_ = 0;
          f.prec_present_ = true;
        }
      }
    }
    // An index may also stand right before the verb. In "%[3]*.[2]*[1]f" the third argument is the
    // width, the second the precision and the first the value.
    if (!after_index) after_index = arg_index();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t w = 1;
    // Decoded as a rune, so a multi-byte character used as a verb is consumed whole and shown
    // intact in the error text.
    char32_t verb = DecodeRune(format.substr(i), &w);
    i += w;
    if (verb == '%') {
      out += '%';  // takes no argument and ignores width and precision
      continue;
    }
    if (!good_index) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argn >= n) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    print_arg(verb);
  }
  // Surplus arguments are reported only when none was picked by index.
  if (!reordered && argn < n) {
    // Without this the last directive's width and flags would also shape the surplus values.
    f.ClearFlags();
    out += "%!(EXTRA ";
    for (size_t k = argn; k < n; ++k) {
      if (k > argn) out += ", ";
      std::string t = args[k].type_name(args[k].ptr);
      // A nil argument has no type to name, so it prints as "<nil>" alone rather than
      // "<nil>=<nil>".
      if (t != "<nil>") {
        out += t;
        out += '=';
      }
      f.verb_ = 'v';
      f.depth_ = 0;
      f.erroring_ = false;
      args[k].print(f, args[k].ptr);
    }
    out += ')';
  }
}

}  // namespace fmt_internal

}  // namespace base
