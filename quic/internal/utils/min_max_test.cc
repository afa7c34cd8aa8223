/*
 * Compares the scalar helpers with std::min and std::max, or with a known order, on values where
 * overflow or sign mistakes would show. Integer helpers go through one template that tries each
 * ordered pair of edge values, so both argument orders and equal arguments are covered. Durations
 * reuse the same edges as nanoseconds, and times are checked by their position in a sorted list.
 */
#include "quic/internal/utils/min_max.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace quic::utils {
namespace {

// Edge values of an integer type: both ends, their neighbours, and around zero.
template <class T>
std::vector<T> Edges() {
  using L = std::numeric_limits<T>;
  // For an unsigned type the first two entries are again 0 and 1; the repeats only add pairs.
  std::vector<T> v = {L::min(), static_cast<T>(L::min() + 1), 0,       1,
                      2,        static_cast<T>(L::max() - 1), L::max()};
  // Cast to an unsigned type, -1 and -2 would just repeat the values at the top of the range.
  if (L::is_signed) v.insert(v.end(), {static_cast<T>(-1), static_cast<T>(-2)});
  return v;
}

// Every ordered pair of edge values against the standard library's min and max.
template <class T, class MinF, class MaxF>
void CheckPairs(MinF min, MaxF max) {
  for (T a : Edges<T>()) {
    for (T b : Edges<T>()) {
      EXPECT_EQ(min(a, b), std::min(a, b)) << a << " " << b;
      // Passing nullptr for max makes MaxF std::nullptr_t, and the discarded branch is then not
      // instantiated. A plain if would not compile, as nullptr cannot be called.
      if constexpr (!std::is_same_v<MaxF, std::nullptr_t>) {
        EXPECT_EQ(max(a, b), std::max(a, b)) << a << " " << b;
      }
    }
  }
}

TEST(MinMaxTest, IntegersAgreeWithTheStandardLibraryAtTheEdges) {
  CheckPairs<int>(Min, Max);
  CheckPairs<uint32_t>(MinUint32, nullptr);
  CheckPairs<uint64_t>(MinUint64, nullptr);
  CheckPairs<int64_t>(MinInt64, MaxInt64);
  CheckPairs<protocol::ByteCount>(MinByteCount, MaxByteCount);
  CheckPairs<protocol::PacketNumber>(MinPacketNumber, MaxPacketNumber);
}

TEST(MinMaxTest, DurationsAtTheEdges) {
  using base::Duration;
  std::vector<Duration> edges;
  for (int64_t ns : Edges<int64_t>()) edges.push_back(Duration::Nanoseconds(ns));
  for (Duration a : edges) {
    for (Duration b : edges) {
      EXPECT_EQ(MinDuration(a, b).Nanos(), std::min(a.Nanos(), b.Nanos()));
      EXPECT_EQ(MaxDuration(a, b).Nanos(), std::max(a.Nanos(), b.Nanos()));
    }
  }
  // The minimum has no positive counterpart in 64 bits, so it is capped at the maximum. One above
  // it negates exactly to that same maximum, so the first two rows agree for different reasons.
  const struct {
    int64_t in, abs;
  } abs[] = {
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},  // saturates
      {std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max()},
      {-1, 1},
      {0, 0},
      {1, 1},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : abs) {
    EXPECT_EQ(AbsDuration(Duration::Nanoseconds(c.in)).Nanos(), c.abs) << c.in;
  }
}

TEST(MinMaxTest, TimesFollowTheClockOrderWithTheZeroTimeFirst) {
  using base::Time;
  // In increasing order; the zero time precedes every real instant, negative ones included.
  const std::vector<Time> ordered = {
      Time(),
      Time::FromNanos(std::numeric_limits<int64_t>::min() + 1),
      Time::FromNanos(-1),
      Time::FromNanos(0),
      Time::FromNanos(1),
      Time::FromNanos(std::numeric_limits<int64_t>::max()),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // The list is sorted, so the smaller index marks the earlier time: for i = 3 and j = 1 the
      // minimum must be ordered[1].
      EXPECT_EQ(MinTime(ordered[i], ordered[j]), ordered[std::min(i, j)]) << i << " " << j;
      EXPECT_EQ(MaxTime(ordered[i], ordered[j]), ordered[std::max(i, j)]) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace quic::utils
