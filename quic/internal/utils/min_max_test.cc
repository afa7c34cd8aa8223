#include "quic/internal/utils/min_max.h"

#include <gtest/gtest.h>

#include <limits>

namespace quic::utils {
namespace {

TEST(MinMaxTest, Integers) {
  EXPECT_EQ(Min(3, -2), -2);
  EXPECT_EQ(Max(3, -2), 3);
  EXPECT_EQ(MinUint32(7, 0xffffffffu), 7u);
  EXPECT_EQ(MinUint64(~0ULL, 1), 1u);
  EXPECT_EQ(MinInt64(std::numeric_limits<int64_t>::min(), 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MaxInt64(-1, -5), -1);
  EXPECT_EQ(MinByteCount(1350, 1452), 1350u);
  EXPECT_EQ(MaxByteCount(1350, 1452), 1452u);
  EXPECT_EQ(MinPacketNumber(5, 4), 4u);
  EXPECT_EQ(MaxPacketNumber(5, 4), 5u);
}

TEST(MinMaxTest, Durations) {
  using base::Duration;
  EXPECT_EQ(MinDuration(base::kSecond, base::kMillisecond), base::kMillisecond);
  EXPECT_EQ(MaxDuration(base::kSecond, base::kMillisecond), base::kSecond);
  EXPECT_EQ(AbsDuration(-base::kSecond), base::kSecond);
  EXPECT_EQ(AbsDuration(base::kSecond), base::kSecond);
  EXPECT_EQ(AbsDuration(Duration()), Duration());
  // No overflow at the most negative duration.
  EXPECT_EQ(AbsDuration(Duration::Min()), Duration::Max());
}

TEST(MinMaxTest, Times) {
  base::Time zero;
  base::Time t1 = base::Time::FromNanos(1000), t2 = base::Time::FromNanos(2000);
  EXPECT_EQ(MinTime(t1, t2), t1);
  EXPECT_EQ(MinTime(t2, t1), t1);
  EXPECT_EQ(MaxTime(t1, t2), t2);
  EXPECT_EQ(MaxTime(t2, t1), t2);
  EXPECT_EQ(MinTime(zero, t1), zero);
  EXPECT_EQ(MaxTime(zero, t1), t1);
  EXPECT_EQ(MaxTime(t1, zero), t1);
  EXPECT_EQ(MinTime(t1, t1), t1);
}

}  // namespace
}  // namespace quic::utils
