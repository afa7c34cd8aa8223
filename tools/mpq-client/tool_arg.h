// One option of the test tools' command lines: "--name value" or "--name=value".
#pragma once

#include <string>

#include "base/format.h"
#include "base/parse_duration.h"
#include "base/time.h"
#include "tools/mpq-client/byte_size.h"
#include "tools/mpq-client/tool_number.h"

namespace mpq {

struct ToolArg {
  // Reads argv[i]; Value() may advance i past the option's value.
  ToolArg(int argc, char** argv, int& i, std::string& err)
      : argc_(argc), argv_(argv), i_(i), err_(err) {
    name = argv[i];
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_ = true;
    }
  }
  // The option's value into `value`; false (with the error set) when none is left.
  bool Value() {
    if (inline_) return true;
    if (i_ + 1 >= argc_) {
      err_ = name + " needs a value";
      return false;
    }
    value = argv_[++i_];
    return true;
  }
  // No option of the tools takes a negative time.
  bool Duration(base::Duration& d) {
    if (!Value()) return false;
    auto r = base::ParseDuration(value);
    if (!r.ok()) {
      err_ = name + ": " + r.error().Text();
      return false;
    }
    if (r->Nanos() < 0) {
      err_ = base::Sprintf("%s: must not be negative, got %q", name, value);
      return false;
    }
    d = *r;
    return true;
  }
  // The value as a number within [lo, hi].
  template <class T>
  bool Number(T& out, T lo, T hi) {
    return Value() && ParseToolNumber(name, value, lo, hi, out, err_);
  }
  // The value as a byte count (B, KiB, MiB, GiB) within [lo, hi].
  bool Bytes(uint64_t& out, uint64_t lo, uint64_t hi) {
    if (!Value()) return false;
    std::string why;
    uint64_t n = 0;
    if (!ParseBytes(value, n, &why)) {
      err_ = base::Sprintf("%s: bad size %q: %s", name, value, why);
      return false;
    }
    if (n < lo || n > hi) {
      err_ = base::Sprintf("%s: %s is out of range (%d to %d bytes)", name, value, lo, hi);
      return false;
    }
    out = n;
    return true;
  }

  std::string name, value;

 private:
  int argc_;
  char** argv_;
  int& i_;
  std::string& err_;
  bool inline_ = false;
};

}  // namespace mpq
