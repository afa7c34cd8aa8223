/*
 * Turns JSON text into a metric record, with error texts in the style of Go's JSON package. The
 * text is first rewritten so that numbers too large for a double survive parsing, then a SAX
 * handler builds a node tree from it, and a reader walks that tree and fills the record's fields
 * by name. Syntax errors end the work before the output is touched, while type errors are
 * remembered and the walk goes on, so the caller can receive both a filled record and an error.
 */
#include "mpcore/speedtest/metric_config_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"

namespace corvane::speedtest {

namespace {

// One parsed JSON value. Objects keep every member in document order, duplicates included,
// because a later duplicate key overwrites an earlier one field by field.
struct CfgJsonNode {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject } kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string literal;  // a float's text as written
  // For an object, keys[i] names values[i]; for an array this stays empty.
  std::vector<std::string> keys;
  std::vector<CfgJsonNode> values;  // object members or array items
};

// Bounds the number of containers open at once, and with it the depth of the recursion when the
// node tree is destroyed.
constexpr size_t kCfgJsonMaxDepth = 10000;
// Starts the stand-in text of a number too large for a double (see CfgMarkOverflows).
constexpr char kCfgOverflowMark = '\x01';

// The JSON library stops at a number beyond the double range, where the file's readers
// report that one field and go on. Such numbers are replaced by a marked string before
// parsing; `overflowed` keeps their text.
std::string CfgMarkOverflows(std::string_view in, std::vector<std::string>& overflowed) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      // Strings are copied unchanged, so digits inside them are not taken for numbers. A backslash
      // skips the next character too, which keeps an escaped quote from ending the string.
      size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      // Steps past the closing quote. The bound matters for an unterminated string or a trailing
      // backslash, where j may already be beyond the end; the parser then reports the error.
      j = std::min(j + 1, in.size());
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Collects a run of number characters without checking the grammar. A malformed token is
      // normally copied as it is and left for the parser to reject.
      size_t j = i;
      bool fraction = false;
      while (j < in.size() && (std::isdigit(static_cast<unsigned char>(in[j])) || in[j] == '-' ||
                               in[j] == '+' || in[j] == '.' || in[j] == 'e' || in[j] == 'E')) {
        fraction |= in[j] == '.' || in[j] == 'e' || in[j] == 'E';
        ++j;
      }
      std::string token(in.substr(i, j - i));
      if (fraction && std::isinf(std::strtod(token.c_str(), nullptr))) {
        out += "\"\\u0001";
        out += std::to_string(overflowed.size()) + '"';
        overflowed.push_back(token);
      } else {
        out += token;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Receives the parser's events and builds the tree under the root given to it. Scalars go through
// Put and containers through Open; a handler that returns false makes the parser stop.
class CfgJsonSax {
 public:
  using Json = nlohmann::json;
  explicit CfgJsonSax(CfgJsonNode& root) : root_(root) {}

  bool null() { return Put(CfgJsonNode{}); }
  bool boolean(bool v) {
    CfgJsonNode n;
    n.kind = CfgJsonNode::kBool, n.b = v;
    return Put(std::move(n));
  }
  bool number_integer(Json::number_integer_t v) {
    CfgJsonNode n;
    n.kind = CfgJsonNode::kInt, n.i = v;
    return Put(std::move(n));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    CfgJsonNode n;
    n.kind = CfgJsonNode::kUint, n.u = v;
    return Put(std::move(n));
  }
  // The text of the number is kept beside its value so that an error can quote it as written, for
  // example 1.50 rather than 1.5.
  bool number_float(Json::number_float_t v, const std::string& s) {
    CfgJsonNode n;
    n.kind = CfgJsonNode::kFloat, n.f = v, n.literal = s;
    return Put(std::move(n));
  }
  bool string(std::string& v) {
    CfgJsonNode n;
    n.kind = CfgJsonNode::kString;
    // Turns a marked string back into a float node. The infinite value makes the double reader
    // refuse it, and the literal gives the error the number's original text.
    if (v.size() > 1 && v[0] == kCfgOverflowMark && overflowed_ != nullptr) {
      size_t i = std::strtoul(v.c_str() + 1, nullptr, 10);
      if (i < overflowed_->size()) {
        n.kind = CfgJsonNode::kFloat;
        n.f = HUGE_VAL;
        n.literal = (*overflowed_)[i];
      }
    }
    return Put(std::move(n));
  }
  void SetOverflowed(const std::vector<std::string>* o) { overflowed_ = o; }
  // JSON text has no binary values, so this event isn't expected.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(CfgJsonNode::kObject); }
  bool key(std::string& k) {
    // The value that follows is appended by Slot, which keeps keys and values at matching indexes.
    stack_.back()->keys.push_back(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return Open(CfgJsonNode::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Keeps the library's message for ParseMetricUserConfig, which falls back to a general text when
  // this is empty.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  // Finds the place for the next value: the root for the first one, otherwise a new last item in
  // the innermost open container. Null means a second top-level value.
  CfgJsonNode* Slot() {
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root_;
    }
    stack_.back()->values.emplace_back();
    return &stack_.back()->values.back();
  }
  bool Put(CfgJsonNode n) {
    CfgJsonNode* s = Slot();
    if (s == nullptr) return false;
    *s = std::move(n);
    return true;
  }
  bool Open(CfgJsonNode::Kind kind) {
    // Checked before the push, so 10000 nested containers are accepted and the next one fails.
    if (stack_.size() >= kCfgJsonMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    CfgJsonNode* s = Slot();
    if (s == nullptr) return false;
    s->kind = kind;
    // From here on, values go into this node until the matching end event pops it.
    stack_.push_back(s);
    return true;
  }

  CfgJsonNode& root_;
  const std::vector<std::string>* overflowed_ = nullptr;
  bool have_root_ = false;
  // Pointers stay valid: a node's values only grow while it is the innermost open one.
  std::vector<CfgJsonNode*> stack_;
};

// Whether `key` names `field` regardless of case, with the two non-ASCII letters that fold to
// 's' and 'k' (U+017F and U+212A). Field names are ASCII letters.
bool CfgKeyFolds(std::string_view field, std::string_view key) {
  // Position in `key`, which advances by one, two or three bytes per field letter. It never passes
  // the end, so the substr calls below can't throw.
  size_t j = 0;
  for (char c : field) {
    // Setting bit 0x20 makes an ASCII letter lower case, so "lossrate" and "LOSSRATE" both match
    // LossRate.
    char lower = static_cast<char>(c | 0x20);
    if (j < key.size() && static_cast<char>(key[j] | 0x20) == lower &&
        static_cast<unsigned char>(key[j]) < 0x80) {
      ++j;
      continue;
    }
    if (lower == 's' && key.substr(j, 2) == "\xC5\xBF") {
      j += 2;
      continue;
    }
    if (lower == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
      continue;
    }
    return false;
  }
  // Bytes left over mean the key is longer than the field name, as with "LossRates".
  return j == key.size();
}

// Null has no text of its own here because the readers return on null before they report a
// failure.
const char* CfgJsonKindText(const CfgJsonNode& n) {
  switch (n.kind) {
    case CfgJsonNode::kBool:
      return "bool";
    case CfgJsonNode::kString:
      return "string";
    case CfgJsonNode::kArray:
      return "array";
    case CfgJsonNode::kObject:
      return "object";
    default:
      return "number";
  }
}

std::string CfgJsonValueText(const CfgJsonNode& n) {
  switch (n.kind) {
    case CfgJsonNode::kInt:
      return "number " + std::to_string(n.i);
    case CfgJsonNode::kUint:
      return "number " + std::to_string(n.u);
    case CfgJsonNode::kFloat:
      return "number " + n.literal;
    default:
      return CfgJsonKindText(n);
  }
}

// Walks one record of the configuration, remembering the first type error.
class CfgJsonReader {
 public:
  // Later errors are dropped, but reading continues and the remaining fields are still filled.
  base::Error first;

  // Fills `rec` from an object node, member by member in document order, so a later duplicate
  // overwrites just the fields it names. Null leaves the record as it is, and unknown keys are
  // skipped without an error. `type` names this record, while `parent` and `path` serve the error
  // raised when the node isn't an object.
  template <class Rec>
  void Record(const CfgJsonNode& n, Rec& rec, std::string_view type, std::string_view parent,
              std::string path) {
    if (n.kind == CfgJsonNode::kNull) return;
    if (n.kind != CfgJsonNode::kObject) {
      Fail(n, parent, path, type);
      return;
    }
    for (size_t m = 0; m < n.keys.size(); ++m) {
      const std::string& key = n.keys[m];
      const CfgJsonNode& v = n.values[m];
      bool done = false;
      // An exact match wins over one that differs in case.
      for (int pass = 0; pass < 2 && !done; ++pass) {
        // The first pass compares exactly, the second ignores case. `done` stops the search at the
        // first match, as Fields has no way to end early.
        Fields(rec, [&](std::string_view name, auto& field) {
          if (done) return;
          if (pass == 0 ? key == name : CfgKeyFolds(name, key)) {
            done = true;
            std::string sub = path.empty() ? std::string(name) : path + "." + std::string(name);
            Leaf(v, field, type, sub);
          }
        });
      }
    }
  }

 private:
  // An empty path means the top-level value itself has the wrong type. A string given for
  // FastProbeInterval reports the field as MsgProbeConfig.ProbeCfg.FastProbeInterval: innermost
  // record first, then the full path from the root.
  void Fail(const CfgJsonNode& n, std::string_view strct, const std::string& path,
            std::string_view type) {
    if (first) return;
    if (path.empty()) {
      first = base::Errorf("json: cannot unmarshal %s into Go value of type %s",
                           CfgJsonValueText(n), type);
    } else {
      first = base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                           CfgJsonValueText(n), strct, path, type);
    }
  }

  // The four record overloads go back into Record with their own type name, and the enclosing type
  // becomes the parent. Overload resolution on the field's type picks the right Leaf.
  void Leaf(const CfgJsonNode& n, MsgProbeConfig& r, std::string_view s, const std::string& p) {
    Record(n, r, "speedtest.MsgProbeConfig", StructName(s), p);
  }
  void Leaf(const CfgJsonNode& n, MsgCheckConfig& r, std::string_view s, const std::string& p) {
    Record(n, r, "speedtest.MsgCheckConfig", StructName(s), p);
  }
  void Leaf(const CfgJsonNode& n, EnableAccConfig& r, std::string_view s, const std::string& p) {
    Record(n, r, "speedtest.EnableAccConfig", StructName(s), p);
  }
  void Leaf(const CfgJsonNode& n, DisableAccConfig& r, std::string_view s, const std::string& p) {
    Record(n, r, "speedtest.DisableAccConfig", StructName(s), p);
  }
  // Accepts whole numbers only; even 1.0 arrives as a float and is refused. The number is stored
  // as the nanosecond count without scaling, since ConvertUserCfg does that later.
  void Leaf(const CfgJsonNode& n, base::Duration& d, std::string_view s, const std::string& p) {
    if (n.kind == CfgJsonNode::kNull) return;
    if (n.kind == CfgJsonNode::kInt) {
      d = base::Duration::Nanoseconds(n.i);
    } else if (n.kind == CfgJsonNode::kUint && n.u <= uint64_t(INT64_MAX)) {
      d = base::Duration::Nanoseconds(static_cast<int64_t>(n.u));
    } else {
      Fail(n, StructName(s), p, "time.Duration");
    }
  }
  void Leaf(const CfgJsonNode& n, uint32_t& u, std::string_view s, const std::string& p) {
    if (n.kind == CfgJsonNode::kNull) return;
    // Range is checked before the cast, which would otherwise wrap: 4294967296 would become 0.
    if (n.kind == CfgJsonNode::kInt && n.i >= 0 && n.i <= int64_t(UINT32_MAX)) {
      u = static_cast<uint32_t>(n.i);
    } else if (n.kind == CfgJsonNode::kUint && n.u <= UINT32_MAX) {
      u = static_cast<uint32_t>(n.u);
    } else {
      Fail(n, StructName(s), p, "uint32");
    }
  }
  void Leaf(const CfgJsonNode& n, double& f, std::string_view s, const std::string& p) {
    if (n.kind == CfgJsonNode::kNull) return;
    if (n.kind == CfgJsonNode::kInt) {
      f = static_cast<double>(n.i);
    } else if (n.kind == CfgJsonNode::kUint) {
      f = static_cast<double>(n.u);
    } else if (n.kind == CfgJsonNode::kFloat && std::isfinite(n.f)) {
      f = n.f;
    } else {
      Fail(n, StructName(s), p, "float64");
    }
  }
  void Leaf(const CfgJsonNode& n, bool& b, std::string_view s, const std::string& p) {
    if (n.kind == CfgJsonNode::kNull) return;
    if (n.kind == CfgJsonNode::kBool) {
      b = n.b;
    } else {
      Fail(n, StructName(s), p, "bool");
    }
  }

  // "speedtest.MsgProbeConfig" -> "MsgProbeConfig": the error names the innermost record.
  static std::string_view StructName(std::string_view type) {
    size_t dot = type.rfind('.');
    return dot == std::string_view::npos ? type : type.substr(dot + 1);
  }

  // These lists are the sole link between JSON keys and struct members. A new member has to be
  // added to its list, or its key is ignored like an unknown one.
  template <class F>
  static void Fields(MetricUserConfig& r, F&& f) {
    f("ProbeCfg", r.ProbeCfg), f("CheckCfg", r.CheckCfg), f("EnableAcc", r.EnableAcc),
        f("DisableAcc", r.DisableAcc);
  }
  template <class F>
  static void Fields(MsgProbeConfig& r, F&& f) {
    f("FastProbeInterval", r.FastProbeInterval), f("NormalProbeInterval", r.NormalProbeInterval),
        f("MinTimeForSelectProbePoint", r.MinTimeForSelectProbePoint);
  }
  template <class F>
  static void Fields(MsgCheckConfig& r, F&& f) {
    f("QuicDetectTime", r.QuicDetectTime), f("PrimaryDetectTime", r.PrimaryDetectTime),
        f("SecondaryDetectTime", r.SecondaryDetectTime), f("IQRAlpha", r.IQRAlpha),
        f("MinDetectCount", r.MinDetectCount), f("MaxDetectRTT", r.MaxDetectRTT),
        f("DetectTimeout", r.DetectTimeout);
  }
  template <class F>
  static void Fields(EnableAccConfig& r, F&& f) {
    f("LossRate", r.LossRate), f("QuicRTT", r.QuicRTT), f("AvgRTT", r.AvgRTT),
        f("JitterRTT", r.JitterRTT), f("MdevRTT", r.MdevRTT), f("MaxRTT", r.MaxRTT),
        f("DisableQuicWndDetect", r.DisableQuicWndDetect),
        f("DisableAvgRTTDetect", r.DisableAvgRTTDetect),
        f("DisableJitterDetect", r.DisableJitterDetect),
        f("DisableLossDetect", r.DisableLossDetect);
  }
  template <class F>
  static void Fields(DisableAccConfig& r, F&& f) {
    f("LossCount", r.LossCount), f("MaxRTTCount", r.MaxRTTCount), f("AvgRTT", r.AvgRTT),
        f("ToleranceRate", r.ToleranceRate), f("MinAvgRTT", r.MinAvgRTT),
        f("SecondaryToleranceRate", r.SecondaryToleranceRate),
        f("SecondaryJitterRate", r.SecondaryJitterRate), f("EnableLossDetect", r.EnableLossDetect),
        f("EnableMaxRTTDetect", r.EnableMaxRTTDetect),
        f("EnablePrimaryAvgRTTDetect", r.EnablePrimaryAvgRTTDetect),
        f("EnablePrimaryDetect", r.EnablePrimaryDetect),
        f("EnableSecondaryDetect", r.EnableSecondaryDetect),
        f("EnableSlaveLossDetect", r.EnableSlaveLossDetect);
  }
};

}  // namespace

base::Error ParseMetricUserConfig(std::string_view text, MetricUserConfig& out) {
  std::vector<std::string> overflowed;
  const std::string marked = CfgMarkOverflows(text, overflowed);
  CfgJsonNode root;
  CfgJsonSax sax(root);
  // The handler keeps a pointer, so `overflowed` must stay alive and be set before parsing starts.
  sax.SetOverflowed(&overflowed);
  // The last argument asks for strict parsing, so extra text after the top-level value is an
  // error.
  bool ok = nlohmann::json::sax_parse(marked, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return base::Error::New(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  }
  // Starts from a default record, so fields absent from the text come out as zero or false and not
  // as the previous contents of `out`.
  MetricUserConfig parsed;
  CfgJsonReader reader;
  reader.Record(root, parsed, "speedtest.MetricUserConfig", "", "");
  // Assigned even when a type error was found; the fields that could be read are in it. Callers
  // must check the returned error before relying on the record.
  out = parsed;
  return reader.first;
}

}  // namespace corvane::speedtest
