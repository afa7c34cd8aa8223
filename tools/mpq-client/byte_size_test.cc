/*
 * Checks which texts ParseWriteSize takes as a write size, and the one message it gives for every
 * refusal.
 */
#include "tools/mpq-client/byte_size.h"

#include <gtest/gtest.h>

namespace mpq {
namespace {

TEST(ByteSizeTest, WriteSizesWithUnitsAndBounds) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  };
  // "12KB" loses only its B, and the number reader then refuses "12K". "1GiB" is a valid count but
  // lies above the 64 MiB limit.
  const Case cases[] = {
      {"32KiB", true, 32768},       {"1", true, 1},          {"1B", true, 1},
      {"512KiB", true, 524288},     {"64MiB", true, 64 << 20}, {"0", false, 0},
      {"65MiB", false, 0},          {"1GiB", false, 0},      {"12KB", false, 0},
      {"17179869184GiB", false, 0},  // 2^64 bytes: past 64 bits, not wrapped to 0
  };
  for (const Case& c : cases) {
    uint64_t got = 0;
    std::string err;
    EXPECT_EQ(ParseWriteSize(c.text, got, err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(err, "--write-size must be 1B to 64MiB") << c.text;
    }
  }
}

}  // namespace
}  // namespace mpq
