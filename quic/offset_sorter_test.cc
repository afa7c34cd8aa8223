#include "quic/offset_sorter.h"

#include <gtest/gtest.h>

#include <string>

namespace quic {
namespace {

// A piece measured by a length of its own rather than by its bytes, as message fragments are.
struct Fragment {
  protocol::ByteCount offset = 0;
  protocol::ByteCount length = 0;
  std::string tag;
};

struct OffsetTestTraits {
  static protocol::ByteCount Length(const Fragment& f) { return f.length; }
  static void CutFront(Fragment& f, protocol::ByteCount n) {
    f.offset += n;
    f.length -= n;
  }
  static void CutBack(Fragment& f, protocol::ByteCount len) { f.length = len; }
  static void Compact(Fragment& f) { f.tag += "*"; }
};

using Sorter = OffsetSorter<Fragment, OffsetTestTraits>;

TEST(OffsetSorterTest, WorksForOtherPieceTypesWithoutAGapLimit) {
  Sorter s(0);
  for (protocol::ByteCount i = 1; i <= 3000; ++i) {
    ASSERT_EQ(s.Push(2 * i, Fragment{2 * i, 1, "x"}), SortResult::kStored);
  }
  EXPECT_EQ(s.Gaps().size(), 3001u);
  // One piece over all of it is stored whole; one that overlaps its end is cut (and copied).
  EXPECT_EQ(s.Push(0, Fragment{0, 6002, "all"}), SortResult::kStored);
  EXPECT_EQ(s.Gaps().size(), 1u);
  ASSERT_NE(s.Find(0), nullptr);
  EXPECT_EQ(s.Find(0)->tag, "all");
  EXPECT_EQ(s.Push(5990, Fragment{5990, 20, "tail"}), SortResult::kStored);
  ASSERT_NE(s.Find(6002), nullptr);
  EXPECT_EQ(s.Find(6002)->tag, "tail*");
  EXPECT_EQ(s.Find(6002)->length, 8u);
  EXPECT_EQ(s.Push(3, Fragment{3, 2, "dup"}), SortResult::kDuplicate);
}

TEST(OffsetSorterTest, LimitCountsGapsAfterTheChange) {
  Sorter s(3);
  EXPECT_EQ(s.Push(10, Fragment{10, 1, "a"}), SortResult::kStored);  // 2 gaps
  EXPECT_EQ(s.Push(20, Fragment{20, 1, "b"}), SortResult::kStored);  // 3 gaps
  EXPECT_EQ(s.Push(30, Fragment{30, 1, "c"}), SortResult::kTooManyGaps);
  EXPECT_EQ(s.Find(30), nullptr);
  EXPECT_EQ(s.Gaps().size(), 4u);  // the change stays; the caller gives up on the whole sequence
  Fragment out;
  EXPECT_TRUE(s.Take(10, out));
  EXPECT_EQ(out.tag, "a");
  EXPECT_FALSE(s.Take(10, out));
}

}  // namespace
}  // namespace quic
