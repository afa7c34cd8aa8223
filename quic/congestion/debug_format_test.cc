/*
 * Compares the float, duration and rate formatters with fixed strings over tables of inputs. Many
 * cases sit where the form changes: the switch to an exponent for floats, the step to a larger
 * unit for durations, and the second decimal for rates.
 */
#include "quic/congestion/debug_format.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

// Expected texts printed by testdata/format_reference.go.
TEST(DebugFormatTest, Floats) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1000000, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.885, "2.885"},
      {1 / 2.885, "0.3466204506065858"},
      {11.68, "11.68"},
      {0, "0"},
      {1.25, "1.25"},
      {100, "100"},
      {1e21, "1e+21"},
      {0.75, "0.75"},
      {-3.5, "-3.5"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text);
}

TEST(DebugFormatTest, Durations) {
  const struct {
    int64_t ns;
    // The micro sign is spelled as its two UTF-8 bytes, so the match does not depend on the source
    // encoding.
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {625000, "625\xC2\xB5s"},
      {12500000, "12.5ms"},
      {101250000, "101.25ms"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {3723000000001, "1h2m3.000000001s"},
      {-5000000, "-5ms"},
      {60000000000, "1m0s"},
      {100000000, "100ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(base::Duration::Nanoseconds(c.ns)), c.text);
  }
}

TEST(DebugFormatTest, Mbps) {
  // 7475200 bits/s is 7.4752 and rounds up to 7.48; 5000 is 0.005, a tie that goes to 0.01.
  const struct {
    Bandwidth bw;
    const char* text;
  } cases[] = {
      {0, "0"},          {11680000, "11.68"},   {1168000, "1.17"},
      {7475200, "7.48"}, {123456789, "123.46"}, {5000, "0.01"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMbps(c.bw), c.text);
}

}  // namespace
}  // namespace quic::congestion
