/*
 * Checks the depth bound on both sides of its limit and the raw member scan on text full of
 * misleading characters.
 */
#include "mpcore/utils/json_bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::utils {
namespace {

std::string Nested(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JSONBoundedTest, DepthBound) {
  const struct {
    std::string text;
    bool parses, tooDeep;
  } cases[] = {
      {Nested(kMaxJSONDepth, "1"), true, false},
      {Nested(kMaxJSONDepth + 1, "1"), false, true},
      {"{\"a\":" + Nested(100000, "") + "}", false, true},
      {std::string(100000, '['), false, true},  // cut short as well as deep
      {"[1,", false, false},
  };
  for (const auto& c : cases) {
    // Starts as true so that the cases expecting false prove that the function writes the flag.
    bool deep = true;
    auto j = ParseBoundedJSON(c.text, &deep);
    EXPECT_EQ(!j.is_discarded(), c.parses) << c.text.size();
    EXPECT_EQ(deep, c.tooDeep) << c.text.size();
  }
}

TEST(JSONBoundedTest, RawMembersAsTheyCame) {
  // Holds brackets and an escaped quote inside strings, a key with a Unicode escape that must read
  // as "da", and "a" twice, where both entries must survive in order.
  const std::string text =
      " { \"a\" : 1.0e2 , \"s\":\"x\\\"}]\" ,\"o\":{\"k\":[1,{\"]\":\"[\"}]},\"d\\u0061\":null,"
      "\"a\":[ ] } ";
  const std::vector<std::pair<std::string, std::string_view>> want = {
      {"a", "1.0e2"},
      {"s", "\"x\\\"}]\""},
      {"o", "{\"k\":[1,{\"]\":\"[\"}]}"},
      {"da", "null"},
      {"a", "[ ]"}};
  EXPECT_EQ(RawObjectMembers(text), want);
  EXPECT_TRUE(RawObjectMembers("[1]").empty());
  EXPECT_TRUE(RawObjectMembers("{}").empty());
}

}  // namespace
}  // namespace corvane::utils
