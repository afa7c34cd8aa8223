/*
 * Checks how the three settings combine with the logger's level, and where the split of long texts
 * begins, by passing values straight to the parser and leaving the process environment alone.
 */
#include "quic/debug_stats_config.h"

#include <gtest/gtest.h>

#include <string>

namespace quic {
namespace {

TEST(DebugStatsConfigTest, Interval) {
  using std::nullopt;
  // With debugLogging true, a zero result shows that a bad or zero value also turns off the
  // one-second default.
  const struct {
    std::optional<std::string_view> stats;
    bool debugLogging;
    base::Duration want;
  } cases[] = {
      {nullopt, false, {}},  // off at info level
      {nullopt, true, base::kSecond},
      {"", true, base::kSecond},
      {"0.5", false, base::Duration::Milliseconds(500)},
      {"2", false, base::Duration::Seconds(2)},
      {"+1.25", false, base::Duration::Milliseconds(1250)},
      {"0.0019", false, base::Duration::Milliseconds(1)},  // truncated to whole ms
      {"abc", true, {}},
      {"0", true, {}},
      {"-1", true, {}},      // negative: off, with a warning
      {"0.0004", true, {}},  // below 1 ms: off, with a warning
      {"1e3", false, base::Duration::Seconds(1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDebugStatsConfig(c.stats, std::nullopt, std::nullopt, c.debugLogging).interval,
              c.want)
        << (c.stats ? std::string(*c.stats) : "unset");
  }
}

TEST(DebugStatsConfigTest, KeepAndPathMode) {
  auto c = ParseDebugStatsConfig("1", std::nullopt, std::nullopt, false);
  EXPECT_FALSE(c.keep);
  EXPECT_FALSE(c.pathMode);
  // Empty values count as unset.
  c = ParseDebugStatsConfig("1", "", "", false);
  EXPECT_FALSE(c.keep);
  EXPECT_FALSE(c.pathMode);
  c = ParseDebugStatsConfig("1", "1", "yes", false);
  EXPECT_TRUE(c.keep);
  EXPECT_TRUE(c.pathMode);
  // Debug logging turns keep on without DBG_KEEP.
  EXPECT_TRUE(ParseDebugStatsConfig("1", std::nullopt, std::nullopt, true).keep);
}

TEST(DebugStatsConfigTest, LongTextsAreLoggedLineByLine) {
  // One byte below the limit, so the text comes back whole.
  const std::string short1(4031, 'a');
  auto pieces = SplitDumpText(short1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 4031u);

  const std::string line(99, 'x');  // 100 bytes with its line end
  std::string text;
  // 50 lines of 100 bytes pass the limit of 4032. Their 50 line ends give 51 pieces, the last one
  // empty.
  for (int i = 0; i < 50; ++i) text += line + "\n";
  ASSERT_EQ(text.size(), 5000u);
  pieces = SplitDumpText(text);
  ASSERT_EQ(pieces.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pieces[i], line);
  EXPECT_EQ(pieces[50], "");

  // Exactly at the limit the text does go through the splitting loop, which finds no line end and
  // returns the rest.
  const std::string exact(4032, 'b');  // no line end: one piece all the same
  EXPECT_EQ(SplitDumpText(exact).size(), 1u);
}

}  // namespace
}  // namespace quic
