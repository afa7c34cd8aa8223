/*
 * Checks that the metric config parser refuses extreme nesting and keeps the text of each member
 * byte for byte.
 */
#include "mpcore/cmd/config_files.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::cmd {
namespace {

TEST(MetricConfigTest, DeepNestingRefusedAndMembersKeptRaw) {
  // Two shapes, 100000 arrays and 100000 objects, so that the depth limit is shown to hold for
  // both kinds of container.
  const std::string deep =
      "{\"m\":{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  std::string nested = "{\"m\":";
  for (int i = 0; i < 100000; ++i) nested += "{\"a\":";
  nested += "1" + std::string(100000, '}') + "}";
  EXPECT_TRUE(ParseMetricConfig(nested).empty());
  EXPECT_TRUE(ParseMetricConfig(deep).empty());

  const MetricConfigTable got =
      ParseMetricConfig("{\"b\": {\"rate\": 1.50, \"t\":\"\\u00e9\"}, \"a\":null, \"c\":{}}");
  const MetricConfigTable want = {
      {"a", "{}"}, {"b", "{\"rate\": 1.50, \"t\":\"\\u00e9\"}"}, {"c", "{}"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseMetricConfig("{\"a\":1}").empty());
}

}  // namespace
}  // namespace corvane::cmd
