#include "mpcore/register/access.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::register_ {
namespace {

// A reply nested far deeper than any record, under the size cap, is refused, not a crash; the
// data member is passed on as it came.
TEST(EnvelopeTest, DeepNestingRefusedAndDataKeptRaw) {
  const std::string deep =
      "{\"code\":0,\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto env = ParseEnvelope(deep);
  ASSERT_FALSE(env.ok());
  EXPECT_NE(env.error().Text().find("nested more than"), std::string::npos);

  const struct {
    std::string text, data;
  } cases[] = {
      {"{\"code\":0,\"data\":{\"expire_time\":1.0e2, \"n\":\"\\u00e9\"}}",
       "{\"expire_time\":1.0e2, \"n\":\"\\u00e9\"}"},
      {"{\"code\":0,\"DATA\":[1, 2]}", "[1, 2]"},
      {"{\"data\":1,\"code\":0,\"data\":\"last\"}", "\"last\""},
      {"{\"code\":0,\"data\":null}", "null"},
      {"{\"code\":0}", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseEnvelope(c.text);
    ASSERT_TRUE(e.ok()) << c.text;
    EXPECT_EQ(e->Data, c.data) << c.text;
  }
}

}  // namespace
}  // namespace corvane::register_
