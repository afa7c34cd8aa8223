#include "quic/internal/wire/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quic::wire::value {

std::string FormatFloat(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                                        std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  if (digits.size() > 1) digits.erase(1, 1);
  if (digits == "0") exp = 0;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  auto point = static_cast<size_t>(exp + 1);
  if (digits.size() <= point) return out + digits + std::string(point - digits.size(), '0');
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, int digits) {
    // v as an integer part and `digits` decimals, trailing zeros dropped.
    uint64_t p = 1;
    for (int i = 0; i < digits; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    std::string d = std::to_string(v % p);
    d = std::string(static_cast<size_t>(digits) - d.size(), '0') + d;
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d.empty() ? s : s + "." + d;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = frac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60;
    std::string s = frac(u % 60000000000ULL, 9) + "s";
    if (h) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    } else if (m) {
      out = std::to_string(m) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatValue(const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::kInt:
      if (t.duration) return FormatDuration(static_cast<const base::Duration*>(v)->Nanos());
      switch (t.bits) {
        case 8:
          return std::to_string(*static_cast<const int8_t*>(v));
        case 16:
          return std::to_string(*static_cast<const int16_t*>(v));
        case 32:
          return std::to_string(*static_cast<const int32_t*>(v));
        default:
          return std::to_string(*static_cast<const int64_t*>(v));
      }
    case Kind::kUint:
      switch (t.bits) {
        case 8:
          return std::to_string(*static_cast<const uint8_t*>(v));
        case 16:
          return std::to_string(*static_cast<const uint16_t*>(v));
        case 32:
          return std::to_string(*static_cast<const uint32_t*>(v));
        default:
          return std::to_string(*static_cast<const uint64_t*>(v));
      }
    case Kind::kFloat:
      return t.bits == 32 ? FormatFloat(*static_cast<const float*>(v), 32)
                          : FormatFloat(*static_cast<const double*>(v), 64);
    case Kind::kBytes: {
      std::string out = "[";
      for (uint8_t b : *static_cast<const base::Bytes*>(v)) {
        if (out.size() > 1) out += ' ';
        out += std::to_string(b);
      }
      return out + "]";
    }
    case Kind::kText:
      return *static_cast<const std::string*>(v);
    case Kind::kTime:
      return static_cast<const ValueTime*>(v)->String();
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0, n = t.list_size(v); i < n; ++i) {
        if (i) out += ' ';
        out += FormatValue(*t.elem, t.list_at(v, i));
      }
      return out + "]";
    }
    case Kind::kRecord: {
      std::string out = "{";
      for (size_t i = 0; i < t.fields.size(); ++i) {
        if (i) out += ' ';
        const Field& f = t.fields[i];
        out += f.name + ":" + FormatValue(*f.type, FieldOf(f, v));
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace quic::wire::value
