// The expected texts are what Go's flag package prints for the same option and command lines.
#include "base/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Feeds a callback option several command lines and checks the outcome, the values passed on, the
// error text and the arguments left over.
TEST(FlagSetFuncTest, ValuesInOrder) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::vector<std::string> got;
    std::string error;
    std::vector<std::string> rest;
  };
  // An empty value after "=" still reaches the callback, while a bare "-path" at the end is an
  // error. After a refused value parsing stops, so "a" stays recorded and "c" never arrives.
  const Case cases[] = {
      {{"-path", "a", "--path=b", "-path", "c", "x"},
       FlagSet::Outcome::kOk,
       {"a", "b", "c"},
       "",
       {"x"}},
      {{"-path="}, FlagSet::Outcome::kOk, {""}, "", {}},
      {{"-path", "a", "-path", "bad", "-path", "c"},
       FlagSet::Outcome::kError,
       {"a"},
       "invalid value \"bad\" for flag -path: want RATE:RTT:LOSS",
       {}},
      {{"-path"}, FlagSet::Outcome::kError, {}, "flag needs an argument: -path", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    FlagSet flags("t");
    // The refusal returns before the append, so got holds accepted values alone.
    flags.Func("path", "a path", [&got](std::string_view v) {
      if (v == "bad") return std::string("want RATE:RTT:LOSS");
      got.emplace_back(v);
      return std::string();
    });
    // The first argument labels a failing case, so args must not be empty.
    EXPECT_EQ(flags.Parse(c.args), c.outcome) << c.args[0];
    EXPECT_EQ(got, c.got) << c.args[0];
    EXPECT_EQ(flags.ErrorText(), c.error);
    EXPECT_EQ(flags.Args(), c.rest);
  }
}

TEST(FlagSetFuncTest, Usage) {
  FlagSet flags("t");
  flags.Func("path", "a path", [](std::string_view) { return std::string(); });
  EXPECT_EQ(flags.PrintDefaults(), "  -path value\n    \ta path\n");
}

}  // namespace
}  // namespace base
