// A command-line option set with the conventions of Go's flag package, which front ends and
// scripts written for the original client rely on:
//   -name or --name; non-switch options take "-name=value" or "-name value"; a switch takes a
//   value only after "=" ("-keepRetry=false"); parsing stops at the first argument that is not
//   an option, or after "--"; names are case-sensitive; "-h" and "-help" ask for the usage.
// Numbers read as Go's strconv does (base prefixes 0x, 0o, 0b and a leading 0 for octal,
// underscores between digits); durations as Go's time.ParseDuration. The usage text is Go's
// PrintDefaults layout, options sorted by name.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace base {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* p, std::string def, std::string usage);
  void Bool(std::string name, bool* p, bool def, std::string usage);
  void Float64(std::string name, double* p, double def, std::string usage);
  void Duration(std::string name, base::Duration* p, base::Duration def, std::string usage);
  // A signed ("int") or unsigned ("uint") option held in a narrower type: a value outside T's
  // range is refused as out of range rather than cut.
  template <class T>
  void Int(std::string name, T* p, T def, std::string usage) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    DefineInteger(std::move(name), std::move(usage), true, std::numeric_limits<T>::min(),
                  std::numeric_limits<T>::max(), static_cast<int64_t>(def),
                  [p](int64_t v) { *p = static_cast<T>(v); });
    *p = def;
  }
  template <class T>
  void Uint(std::string name, T* p, T def, std::string usage) {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);
    DefineUnsigned(std::move(name), std::move(usage), std::numeric_limits<T>::max(),
                   static_cast<uint64_t>(def), [p](uint64_t v) { *p = static_cast<T>(v); });
    *p = def;
  }
  // A signed option read as Go's int but accepted only within [lo, hi].
  template <class T>
  void IntRange(std::string name, T* p, T def, int64_t lo, int64_t hi, std::string usage) {
    DefineInteger(std::move(name), std::move(usage), true, lo, hi, static_cast<int64_t>(def),
                  [p](int64_t v) { *p = static_cast<T>(v); });
    *p = def;
  }

  // An option that hands each value it is given, in order, to fn (Go's Func); fn returns an
  // empty text to take the value, else why it is refused.
  void Func(std::string name, std::string usage, std::function<std::string(std::string_view)> fn);

  // Parses args (without the program name). kError leaves the message in ErrorText();
  // the caller prints it and the usage, as Go's flag does.
  Outcome Parse(std::span<const std::string> args);
  const std::string& ErrorText() const { return error_; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:\n" and the option list.
  std::string Usage() const;
  std::string PrintDefaults() const;

 private:
  enum class Kind { kString, kBool, kInt, kUint, kFloat, kDuration, kFunc };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;  // the default as Go prints it
    bool defIsZero;
    // Parses and stores; an empty result is success, else "parse error" or
    // "value out of range".
    std::function<std::string(std::string_view)> set;
  };
  void Define(std::string name, Kind kind, std::string usage, std::string defText, bool defIsZero,
              std::function<std::string(std::string_view)> set);
  void DefineInteger(std::string name, std::string usage, bool isSigned, int64_t lo, int64_t hi,
                     int64_t def, std::function<void(int64_t)> store);
  void DefineUnsigned(std::string name, std::string usage, uint64_t hi, uint64_t def,
                      std::function<void(uint64_t)> store);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> set_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Go's strconv forms with base 0; false with the reason ("parse error" or
// "value out of range") in *why.
bool ParseGoInt(std::string_view s, int64_t* out, std::string* why);
bool ParseGoUint(std::string_view s, uint64_t* out, std::string* why);
bool ParseGoFloat(std::string_view s, double* out, std::string* why);
bool ParseGoBool(std::string_view s, bool* out);

}  // namespace base
