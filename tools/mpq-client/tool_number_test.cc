/*
 * Pins down which command-line numbers, lists and byte counts are accepted and the exact error
 * text for refused ones. Each test walks a table of inputs, where a null error or a true flag
 * marks an accepted value. The full messages are compared, so a change of wording in the parsers
 * must be made here too.
 */
#include "tools/mpq-client/tool_number.h"

#include <gtest/gtest.h>

#include "tools/mpq-client/byte_size.h"

namespace mpq {
namespace {

TEST(ToolNumberTest, BadValuesAreErrorsWithTheirReason) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: taken
    uint32_t want;
  };
  // The two large values fail at different steps: 4294967296 parses as 64 bits and then misses the
  // 32-bit range, while 18446744073709551616 is 2^64 and already fails to parse.
  const Case cases[] = {
      {"3", nullptr, 3},
      {"4294967295", nullptr, 4294967295u},
      {"-1", "--max-streams: must not be negative, got \"-1\"", 0},
      {"abc", "--max-streams: bad number \"abc\": parse error", 0},
      {"", "--max-streams: bad number \"\": parse error", 0},
      {"4294967296", "--max-streams: 4294967296 is out of range (0 to 4294967295)", 0},
      {"18446744073709551616",
       "--max-streams: bad number \"18446744073709551616\": value out of range", 0},
      {"5 ", "--max-streams: bad number \"5 \": parse error", 0},
  };
  for (const Case& c : cases) {
    uint32_t got = 0;
    std::string err;
    EXPECT_EQ(ParseToolNumber<uint32_t>("--max-streams", c.text, 0, UINT32_MAX, got, err), !c.err)
        << c.text;
    EXPECT_EQ(err, c.err ? c.err : "") << c.text;
    if (!c.err) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // A signed target parses the minus sign, so -5 gets as far as the range check. The unsigned case
  // above refuses the sign before parsing.
  int streams = 0;
  std::string err;
  EXPECT_FALSE(ParseToolNumber("--streams", "-5", 0, 100, streams, err));
  EXPECT_EQ(err, "--streams: -5 is out of range (0 to 100)");
}

TEST(ToolNumberTest, ListsRefuseEmptyAndBadItems) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: taken
  };
  // In "39," the item 39 is taken first, then the search goes on after the comma and finds an
  // empty item, so the whole list is refused.
  const Case cases[] = {
      {"39", nullptr},
      {"39,43", nullptr},
      {"39,", "--versions: empty item in \"39,\""},
      {",39", "--versions: empty item in \",39\""},
      {"", "--versions: empty item in \"\""},
      {"abc", "--versions: bad number \"abc\": parse error"},
      {"39,x", "--versions: bad number \"x\": parse error"},
      {"0", "--versions: 0 is out of range (1 to 4294967295)"},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    std::string err;
    EXPECT_EQ(ParseToolNumberList<int64_t>("--versions", c.text, 1, UINT32_MAX, got, err), !c.err)
        << c.text;
    EXPECT_EQ(err, c.err ? c.err : "") << c.text;
  }
  std::vector<int64_t> got;
  std::string err;
  ASSERT_TRUE(ParseToolNumberList<int64_t>("--versions", "39,43", 1, UINT32_MAX, got, err));
  EXPECT_EQ(got, (std::vector<int64_t>{39, 43}));
}

TEST(ToolNumberTest, ByteCountsRefuseNegativeAndWrappingValues) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  };
  // 17179869184 is 2^34, and times 2^30 for GiB that makes 2^64, one more than a uint64_t holds.
  const Case cases[] = {
      {"0", true, 0},
      {"1B", true, 1},
      {"64KiB", true, 64 << 10},
      {"3GiB", true, 3ull << 30},
      {"18446744073709551615", true, UINT64_MAX},
      {"-1", false, 0},  // once read as 2^64-1
      {"-1KiB", false, 0},
      {"18446744073709551616", false, 0},
      {"17179869184GiB", false, 0},
      {"KiB", false, 0},
      {"1 KiB", false, 0},
      {"1KB", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at 7, so the case "0" passes only if the parser really wrote its result.
    uint64_t got = 7;
    std::string why;
    EXPECT_EQ(ParseBytes(c.text, got, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace mpq
