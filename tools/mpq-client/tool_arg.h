// One option of the test tools' command lines: "--name value" or "--name=value".
#pragma once

#include <string>

#include "base/parse_duration.h"
#include "base/time.h"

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
  bool Duration(base::Duration& d) {
    if (!Value()) return false;
    auto r = base::ParseDuration(value);
    if (!r.ok()) {
      err_ = name + ": " + r.error().Text();
      return false;
    }
    d = *r;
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
