/*
 * Parses command-line flags with Go's syntax and number rules. Each typed definition writes its
 * default through the caller's pointer and registers a setter closure in flags_; Parse looks a
 * flag up by name and hands the raw text to that setter, which converts, checks and stores it.
 * Setters and parsers report failure as a short reason, and an empty string from a setter means
 * success. The target variables must therefore outlive every Parse call. The help text is built
 * from the same table.
 */
#include "base/flag_set.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/parse_duration.h"

namespace base {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Sets the ASCII case bit, which folds A-Z to a-z and leaves digits as they are. Some other
// characters change too, so the result is only good for comparing with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix), as strconv allows.
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1" does not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" fails here; a trailing one is caught by
    // the final return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
bool ParseUnsignedBody(std::string_view s0, uint64_t* out, std::string* why) {
  std::string_view s = s0;
  if (s.empty()) {
    *why = kParseError;
    return false;
  }
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls to the octal branch, where
    // 'x' has the value 33 and is rejected.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal: "017" is 15 and "08" fails. For plain "0" nothing is left to
      // read, the loop is skipped and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      // Skipped here and judged once after the loop, on s0, because the check needs the prefix
      // that s has lost.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters up to 'z' get values 10 to 35; the comparison with base then rejects those too
      // large, such as 'g' (16) in hex.
      d = Lower(c) - 'a' + 10;
    } else {
      *why = kParseError;
      return false;
    }
    if (d >= base) {
      *why = kParseError;
      return false;
    }
    // Keeps reading after an overflow so that a bad character later on is still reported as a
    // parse error rather than a range error.
    if (range) continue;
    // Tests n * base + d against the maximum without computing it. In base 10 with n =
    // 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes, while d = 6 lowers the
    // quotient to ...160 and is out of range.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) {
    *why = kParseError;
    return false;
  }
  if (range) {
    *why = kRangeError;
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

// Takes no sign: '+' and '-' are neither digits nor letters, so the body parser rejects them.
bool ParseGoUint(std::string_view s, uint64_t* out, std::string* why) {
  return ParseUnsignedBody(s, out, why);
}

bool ParseGoInt(std::string_view s, int64_t* out, std::string* why) {
  if (s.empty()) {
    *why = kParseError;
    return false;
  }
  bool neg = false;
  std::string_view body = s;
  // Only one sign is removed; a second one, as in "-+5", reaches the body parser and fails there.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUnsignedBody(body, &u, why)) return false;
  // Underscore placement is judged on the whole text, sign included.
  if (body.find('_') != std::string_view::npos && !UnderscoreOK(s)) {
    *why = kParseError;
    return false;
  }
  // 2^63 is allowed as a magnitude only when negative: "-9223372036854775808" is accepted, the
  // same digits without the minus are out of range. The negation below is done unsigned, since
  // negating INT64_MIN as a signed value would overflow.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) {
    *why = kRangeError;
    return false;
  }
  if (neg && u > cutoff) {
    *why = kRangeError;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool ParseGoFloat(std::string_view s, double* out, std::string* why) {
  *why = kParseError;
  // The reason is preset to a parse error, so *why means something only when the function returns
  // false.
  if (s.empty()) return false;
  // strtod is wider than strconv: no blanks, no "nan(...)", and underscores only
  // between digits of a prefixed number.
  std::string t;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '(' ||
        c == ')')
      return false;
    if (c != '_') t.push_back(c);
  }
  // A shorter t means underscores were dropped. They are accepted only after a 0x prefix, so
  // "0x_1p4" is 16 and "1_000.5" is refused.
  if (t.size() != s.size()) {
    std::string_view b = s;
    if (b[0] == '+' || b[0] == '-') b.remove_prefix(1);
    if (!(b.size() >= 2 && b[0] == '0' && Lower(b[1]) == 'x') || !UnderscoreOK(s)) return false;
  }
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower(body);
  for (char& c : lower) c = Lower(c);
  // Handled before the character filter below, which would refuse the letters of these words.
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    *out = lower == "nan" ? std::nan("") : (t[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    return true;
  }
  if (lower.find_first_not_of("0123456789abcdefxp.+-") != std::string::npos) return false;
  // A hex mantissa needs its binary exponent, as strconv insists.
  if (lower.size() >= 2 && lower[0] == '0' && lower[1] == 'x' &&
      lower.find('p') == std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed;
  // "1.5x" passes the filter but fails here.
  if (end != t.c_str() + t.size()) return false;
  // ERANGE is also set for results too small to represent. Only overflow is an error: "1e999" is
  // out of range, while a tiny value is accepted as strtod rounds it.
  if (errno == ERANGE && std::isinf(v)) {
    *why = kRangeError;
    *out = v;
    return false;
  }
  *out = v;
  return true;
}

// Accepts just these twelve spellings; others, such as "yes" or "tRUE", return false and leave
// *out untouched.
bool ParseGoBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

void FlagSet::Define(std::string name, Kind kind, std::string usage, std::string defText,
                     bool defIsZero, std::function<std::string(std::string_view)> set) {
  // Defining a name again replaces its entry, so later parsing reaches only the newer setter.
  flags_[std::move(name)] =
      Flag{kind, std::move(usage), std::move(defText), defIsZero, std::move(set)};
}

void FlagSet::String(std::string name, std::string* p, std::string def, std::string usage) {
  *p = def;
  // Computed before the call because def is moved into it, and the order in which arguments are
  // evaluated is not fixed.
  bool zero = def.empty();
  Define(std::move(name), Kind::kString, std::move(usage), std::move(def), zero,
         [p](std::string_view v) {
           *p = std::string(v);
           return std::string();
         });
}

void FlagSet::Bool(std::string name, bool* p, bool def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false", !def,
         [p](std::string_view v) {
           bool b;
           if (!ParseGoBool(v, &b)) return std::string(kParseError);
           *p = b;
           return std::string();
         });
}

void FlagSet::Float64(std::string name, double* p, double def, std::string usage) {
  *p = def;
  std::string text = Sprintf("%v", def);
  // Read before text is moved away. A default that prints as "0" is treated as zero and left out
  // of the help.
  bool zero = text == "0";
  Define(std::move(name), Kind::kFloat, std::move(usage), std::move(text), zero,
         [p](std::string_view v) {
           double d;
           std::string why;
           if (!ParseGoFloat(v, &d, &why)) return why;
           *p = d;
           return std::string();
         });
}

// The type is written base::Duration because inside the class the plain name means this method.
void FlagSet::Duration(std::string name, base::Duration* p, base::Duration def,
                       std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kDuration, std::move(usage), DurationString(def), def.IsZero(),
         [p](std::string_view v) {
           auto d = ParseDuration(v);
           if (!d.ok()) return std::string(kParseError);
           *p = *d;
           return std::string();
         });
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<std::string(std::string_view)> fn) {
  // There is no variable and so no default to show; fn runs at each occurrence of the flag and
  // returns an empty string to accept the value.
  Define(std::move(name), Kind::kFunc, std::move(usage), "", true, std::move(fn));
}

// Shared by integer flags whose limits fit in int64_t. The text is parsed at full width and
// compared with lo and hi before store runs, so store may narrow the number. With limits 0 and
// 255, both "256" and "-1" give a range error. isSigned affects only the type shown in the help.
void FlagSet::DefineInteger(std::string name, std::string usage, bool isSigned, int64_t lo,
                            int64_t hi, int64_t def, std::function<void(int64_t)> store) {
  Define(std::move(name), isSigned ? Kind::kInt : Kind::kUint, std::move(usage),
         Sprintf("%d", def), def == 0, [lo, hi, store](std::string_view v) {
           int64_t n;
           std::string why;
           if (!ParseGoInt(v, &n, &why)) return why;
           if (n < lo || n > hi) return std::string(kRangeError);
           store(n);
           return std::string();
         });
}

// For limits that may exceed INT64_MAX. It parses without a sign, so "-1" is a parse error here,
// not a range error.
void FlagSet::DefineUnsigned(std::string name, std::string usage, uint64_t hi, uint64_t def,
                             std::function<void(uint64_t)> store) {
  Define(std::move(name), Kind::kUint, std::move(usage), Sprintf("%d", def), def == 0,
         [hi, store](std::string_view v) {
           uint64_t n;
           std::string why;
           if (!ParseGoUint(v, &n, &why)) return why;
           if (n > hi) return std::string(kRangeError);
           store(n);
           return std::string();
         });
}

// True once a value was accepted for the flag, even one equal to its default. This is how a caller
// tells an explicit setting from an untouched one.
bool FlagSet::IsSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

// Consumes flags from the front and stops at the first argument that is not one; that argument and
// all after it go to rest_. On an error or a help request rest_ is not updated, but flags handled
// before that point have already written their variables.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  auto fail = [&](std::string msg) {
    error_ = std::move(msg);
    return Outcome::kError;
  };
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" is an ordinary argument and stays in rest_, as does an empty string.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // "--" ends the flags and is itself consumed, so whatever follows it is kept even when it
        // starts with '-'.
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Sprintf("bad flag syntax: %s", s));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-name=a=b" has the value "a=b". "-name=" carries an explicit
    // empty value and does not take the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not defined, so a program may give "h" or "help" its own
      // meaning.
      if (name == "help" || name == "h") return Outcome::kHelp;
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    Flag& f = it->second;
    // A boolean flag does not consume the next argument: "-v false" sets v to true and leaves
    // "false" as the first ordinary argument. Turning one off takes "-v=false".
    if (f.kind == Kind::kBool) {
      if (hasValue) {
        if (std::string why = f.set(value); !why.empty()) {
          return fail(Sprintf("invalid boolean value %q for -%s: %s", value, name, why));
        }
      } else {
        f.set("true");
      }
    } else {
      if (!hasValue && i < args.size()) {
        // Taken as it stands, even with a leading '-', so "-n -5" passes "-5" to the setter.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail(Sprintf("flag needs an argument: -%s", name));
      if (std::string why = f.set(value); !why.empty()) {
        return fail(Sprintf("invalid value %q for flag -%s: %s", value, name, why));
      }
    }
    // Recorded only after the setter accepted the value. A repeated flag is added again, and its
    // last value wins for setters that overwrite.
    set_.emplace_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    const char* type = "";
    switch (f.kind) {
      case Kind::kString: type = "string"; break;
      case Kind::kBool: type = ""; break;
      case Kind::kInt: type = "int"; break;
      case Kind::kUint: type = "uint"; break;
      case Kind::kFloat: type = "float"; break;
      case Kind::kDuration: type = "duration"; break;
      case Kind::kFunc: type = "value"; break;
    }
    if (*type != '\0') {
      b += ' ';
      b += type;
    }
    // Only a one-letter flag with no type label fits in four characters: "  -v" gets its usage on
    // the same line, while "  -n int" puts it on the next.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n') {
        // Further lines of a usage text are indented to line up with the first.
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (!f.defIsZero) {
      if (f.kind == Kind::kString) {
        // Quoted so that blanks and special characters in a string default can be seen.
        b += Sprintf(" (default %q)", f.defText);
      } else {
        b += " (default " + f.defText + ")";
      }
    }
    out += b;
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + PrintDefaults(); }

}  // namespace base
