/*
 * Checks how the three values kept by WindowedFilter age and give way to new ones, with a window
 * of 10 rounds throughout. Samples are compared by both value and round, so a right value with a
 * stale round fails.
 */
#include "quic/congestion/windowed_filter.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

struct Step {
  int64_t value, round;
  Sample best, second, third;
};

TEST(WindowedFilterTest, Trace) {
  const Step steps[] = {
      {100, 1, {100, 1}, {100, 1}, {100, 1}},
      {80, 5, {100, 1}, {80, 5}, {80, 5}},    // quarter window passed
      {60, 11, {100, 1}, {80, 5}, {60, 11}},  // half window passed
      {50, 12, {80, 5}, {60, 11}, {50, 12}},  // 12 - 1 > 10 ages out the best
      {120, 13, {120, 13}, {120, 13}, {120, 13}},
  };
  WindowedFilter f(10);
  // One filter runs through the steps, so each expectation builds on the updates before it.
  for (const Step& s : steps) {
    f.Update(s.value, s.round);
    EXPECT_EQ(f.GetBest(), s.best) << s.value;
    EXPECT_EQ(f.GetSecondBest(), s.second) << s.value;
    EXPECT_EQ(f.GetThirdBest(), s.third) << s.value;
  }
}

TEST(WindowedFilterTest, LargerValueReplacesAllAtAnyRound) {
  for (int64_t round : {1, 2, 7, 30}) {
    WindowedFilter f(10);
    f.Update(100, 1);
    f.Update(80, 2);
    f.Update(120, round);
    EXPECT_EQ(f.GetBest(), (Sample{120, round}));
    EXPECT_EQ(f.GetThirdBest(), (Sample{120, round}));
  }
}

// No update in between refreshed the third best, so the lower value 10 replaces all three instead
// of moving the runners-up forward.
TEST(WindowedFilterTest, WholeWindowExpiredResets) {
  WindowedFilter f(10);
  f.Update(100, 1);
  f.Update(10, 12);  // 12 - third best's round 1 > 10
  EXPECT_EQ(f.GetBest(), (Sample{10, 12}));
}

TEST(WindowedFilterTest, UnsetBestTakesAnyValueAndReset) {
  WindowedFilter f(10);
  f.Update(-5, 0);  // round 0 keeps the estimate unset
  // -7 is below -5 yet wins, because a best recorded at round 0 counts as unset.
  f.Update(-7, 3);
  EXPECT_EQ(f.GetBest(), (Sample{-7, 3}));
  f.Reset(0, 4);
  EXPECT_EQ(f.GetSecondBest(), (Sample{0, 4}));
}

}  // namespace
}  // namespace quic::congestion
