/*
 * Compares Format's output with fixed texts. Floats and durations run through tables of inputs,
 * while the record test checks a small frame in full and looks for fragments in a larger record.
 */
#include "quic/internal/wire/value_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/test_tools/value_test_record.h"

namespace quic::wire::value {
namespace {

// Expected texts as the Go toolchain's fmt prints them.
TEST(ValueFormatTest, Floats) {
  // Neighbouring cases pin where exponents begin: 100000 stays plain but 1e6 does not, and 0.0001
  // stays plain but 0.00001 does not.
  const struct {
    double f;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},
      {1.5, "1.5"},       {-2.25, "-2.25"},
      {1e6, "1e+06"},     {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},    {1.5e21, "1.5e+21"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {5e-324, "5e-324"}, {DBL_MAX, "1.7976931348623157e+308"},
      {100000, "100000"}, {33.333333333333336, "33.333333333333336"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.f), c.want) << c.f;
  // The table holds doubles, so the 32-bit branch needs its own checks.
  EXPECT_EQ(Format(0.1f), "0.1");
  EXPECT_EQ(Format(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(Format(FLT_MAX), "3.4028235e+38");
}

TEST(ValueFormatTest, Durations) {
  // The smallest int64_t has no positive counterpart, so its case catches a formatter that simply
  // negates negative input.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {625000, "625µs"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {90000000000, "1m30s"},
      {3723500000000, "1h2m3.5s"},
      {-1500, "-1.5µs"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(base::Duration::Nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(ValueFormatTest, Records) {
  EXPECT_EQ(Format(PathInfoFrame(1, 0, "192.168.1.2:5000", "eth0")),
            "{PathID:1 Priority:0 LocalAddr:192.168.1.2:5000 NIC:eth0}");
  TestRecord r;
  r.Bytes = {1, 2};
  r.Inners = {{1, "x"}, {2, ""}};
  r.Wait = base::Duration::Milliseconds(1500);
  std::string s = Format(r);
  // The surrounding spaces tie each fragment to whole fields, and the closing brace after Wait
  // shows that it is printed last.
  EXPECT_NE(s.find(" Bytes:[1 2] "), std::string::npos) << s;
  EXPECT_NE(s.find(" Inners:[{A:1 B:x} {A:2 B:}] Nested:{A:0 B:} Empty:{} "), std::string::npos)
      << s;
  EXPECT_NE(s.find(" Wait:1.5s}"), std::string::npos) << s;
  EXPECT_NE(s.find(" When:0001-01-01T00:00:00Z "), std::string::npos) << s;
}

}  // namespace
}  // namespace quic::wire::value
