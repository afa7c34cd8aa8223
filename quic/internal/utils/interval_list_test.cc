/*
 * Checks the interval list by hand-written cases and by replaying a recorded sequence of
 * operations. Both rest on reading a list forwards and backwards, which must agree if the links in
 * the two directions are consistent. The cases concentrate on handles whose element has left its
 * list or belongs to another one, since such calls must leave every list as it was. The replay
 * keeps each handle it meets, so later steps can also use removed elements.
 */
#include "quic/internal/utils/interval_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quic::utils {
namespace {

// Fixtures sit beside this file.
std::string TestData(const std::string& name) {
  // ctest names the source tree; __FILE__ may be relative to the build folder.
  if (const char* src = std::getenv("CORVANE_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/quic/internal/utils/testdata/" + name;
  }
  std::string here = __FILE__;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the prefix is empty and
  // the path is relative to the working directory.
  return here.substr(0, here.find_last_of('/') + 1) + "testdata/" + name;
}

using BL = ByteIntervalList;
using PL = PacketIntervalList;

std::vector<uint64_t> Starts(const BL& l) {
  std::vector<uint64_t> v;
  for (auto e = l.Front(); e; e = e->Next()) v.push_back(e->Value.Start);
  return v;
}
// Walks from the back but inserts at the front, so the result reads in list order and can be
// compared directly with Starts.
std::vector<uint64_t> StartsBackwards(const BL& l) {
  std::vector<uint64_t> v;
  for (auto e = l.Back(); e; e = e->Prev()) v.insert(v.begin(), e->Value.Start);
  return v;
}
ByteInterval BI(uint64_t s) { return {s, s + 10}; }

// Comparing both walks and the length catches an operation that updates next_ but not prev_, or
// forgets the count.
void ExpectList(const BL& l, const std::vector<uint64_t>& want) {
  EXPECT_EQ(Starts(l), want);
  EXPECT_EQ(StartsBackwards(l), want);
  EXPECT_EQ(l.Len(), want.size());
}

// A default-constructed list has no storage yet; the first push creates it. The queries before
// that push must cope with its absence.
TEST(IntervalListTest, ZeroListIsUsable) {
  BL l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  auto e = l.PushBack(BI(1));
  EXPECT_EQ(e->Value, (ByteInterval{1, 11}));
  EXPECT_EQ(l.Front(), e);
  EXPECT_EQ(l.Back(), e);
  EXPECT_EQ(e->Next(), nullptr);
  EXPECT_EQ(e->Prev(), nullptr);

  PL p;
  p.PushFront({5, 9});
  EXPECT_EQ(p.Front()->Value, (PacketInterval{5, 9}));
}

TEST(IntervalListTest, PushInsertAndMove) {
  BL l;
  auto e2 = l.PushBack(BI(2));
  auto e1 = l.PushFront(BI(1));
  auto e4 = l.PushBack(BI(4));
  auto e3 = l.InsertBefore(BI(3), e4);
  auto e5 = l.InsertAfter(BI(5), e4);
  ExpectList(l, {1, 2, 3, 4, 5});
  l.MoveToFront(e5);
  ExpectList(l, {5, 1, 2, 3, 4});
  l.MoveToBack(e5);
  ExpectList(l, {1, 2, 3, 4, 5});
  // Taking 1 out of 1 2 3 4 5 and putting it before 4 gives 2 3 1 4 5.
  l.MoveBefore(e1, e4);
  ExpectList(l, {2, 3, 1, 4, 5});
  l.MoveAfter(e2, e5);
  ExpectList(l, {3, 1, 4, 5, 2});
  // Four moves that must do nothing: two name the element as its own mark, then e3 is already at
  // the front and e2 already at the back.
  l.MoveAfter(e2, e2);
  l.MoveBefore(e3, e3);
  l.MoveToFront(e3);
  l.MoveToBack(e2);
  ExpectList(l, {3, 1, 4, 5, 2});
}

TEST(IntervalListTest, RemovedHandleIsDeadButSafe) {
  BL l;
  auto a = l.PushBack(BI(1));
  auto b = l.PushBack(BI(2));
  auto c = l.PushBack(BI(3));
  EXPECT_EQ(l.Remove(b), BI(2));
  ExpectList(l, {1, 3});
  EXPECT_FALSE(b->Linked());
  EXPECT_EQ(b->Next(), nullptr);
  EXPECT_EQ(b->Prev(), nullptr);
  // Removing again, moving, or inserting next to it changes nothing.
  EXPECT_EQ(l.Remove(b), BI(2));
  // In the two calls with a mark, the dead handle b is once the element to move and once the mark,
  // as both arguments are checked for ownership.
  l.MoveToFront(b);
  l.MoveToBack(b);
  l.MoveBefore(b, a);
  l.MoveAfter(a, b);
  EXPECT_EQ(l.InsertBefore(BI(9), b), nullptr);
  EXPECT_EQ(l.InsertAfter(BI(9), b), nullptr);
  ExpectList(l, {1, 3});
  EXPECT_EQ(a->Next(), c);

  // The usual "take next, then remove" walk.
  for (auto e = l.Front(); e;) {
    // Next has to be read before Remove, because an unlinked element has no neighbours and the
    // walk would end after one step.
    auto next = e->Next();
    l.Remove(e);
    e = next;
  }
  ExpectList(l, {});
  EXPECT_EQ(l.Remove(nullptr), ByteInterval{});
}

// Covers both ways a list lets go of its elements: Init, after which the list can be filled again,
// and destruction at the end of the inner block. The handle keeps its value through both.
TEST(IntervalListTest, HandlesOutliveInitAndTheList) {
  BL::ElementPtr kept;
  {
    BL l;
    l.PushBack(BI(1));
    kept = l.PushBack(BI(2));
    l.Init();
    ExpectList(l, {});
    EXPECT_FALSE(kept->Linked());
    EXPECT_EQ(l.Remove(kept), BI(2));
    EXPECT_EQ(l.Len(), 0u);
    kept = l.PushBack(BI(3));
    l.PushBack(BI(4));
  }
  EXPECT_FALSE(kept->Linked());
  EXPECT_EQ(kept->Next(), nullptr);
  EXPECT_EQ(kept->Value, BI(3));
}

// Elements linked in b are passed to a. Remove still returns the value, but neither list may
// change, not even its length.
TEST(IntervalListTest, ForeignElementsChangeNothing) {
  BL a, b;
  auto a1 = a.PushBack(BI(1));
  auto a2 = a.PushBack(BI(2));
  auto b1 = b.PushBack(BI(10));
  EXPECT_EQ(a.Remove(b1), BI(10));
  EXPECT_EQ(a.InsertBefore(BI(5), b1), nullptr);
  EXPECT_EQ(a.InsertAfter(BI(5), b1), nullptr);
  a.MoveToFront(b1);
  a.MoveToBack(b1);
  a.MoveBefore(a1, b1);
  a.MoveAfter(b1, a2);
  ExpectList(a, {1, 2});
  ExpectList(b, {10});
  // An element of a list that has not been initialised yet is foreign too.
  BL zero;
  // Here the list has no storage at all, so ownership must be refused without touching it.
  EXPECT_EQ(zero.Remove(a1), BI(1));
  EXPECT_EQ(zero.InsertAfter(BI(7), a1), nullptr);
  EXPECT_EQ(zero.Len(), 0u);
  ExpectList(a, {1, 2});
}

TEST(IntervalListTest, SelfAppend) {
  BL l;
  for (uint64_t v : {1, 2, 3}) l.PushBack(BI(v));
  // The source grows while it is read. The walk stops after the three elements counted at the
  // start; otherwise it would go on into its own copies without end.
  l.PushBackList(l);
  ExpectList(l, {1, 2, 3, 1, 2, 3});

  BL f;
  for (uint64_t v : {1, 2, 3}) f.PushBack(BI(v));
  // Values are read from the back and pushed to the front: 3, then 2, then 1, so the copies end up
  // as 1 2 3 ahead of the originals.
  f.PushFrontList(f);
  ExpectList(f, {1, 2, 3, 1, 2, 3});
  // Copies are new elements, not the originals.
  EXPECT_NE(f.Front(), f.Front()->Next()->Next()->Next());

  BL g;
  for (uint64_t v : {4, 5}) g.PushBack(BI(v));
  BL h;
  h.PushBack(BI(1));
  h.PushFrontList(g);
  h.PushBackList(g);
  ExpectList(h, {4, 5, 1, 4, 5});
  BL empty;
  h.PushBackList(empty);
  h.PushFrontList(empty);
  // Appending an empty list to itself must neither loop nor create an element.
  empty.PushBackList(empty);
  ExpectList(h, {4, 5, 1, 4, 5});
  ExpectList(empty, {});
}

TEST(IntervalListTest, MoveConstructionKeepsElements) {
  BL l;
  auto e = l.PushBack(BI(1));
  l.PushBack(BI(2));
  // The move hands over the storage itself, and elements identify their list by that storage. That
  // is why e, obtained from l, can be removed through m below.
  BL m(std::move(l));
  ExpectList(m, {1, 2});
  m.Remove(e);
  ExpectList(m, {2});
  BL n;
  n.PushBack(BI(7));
  // The target's old element, 7, is dropped before the storage is taken over.
  n = std::move(m);
  ExpectList(n, {2});
}

// Replays a random operation sequence recorded from Go's container/list (see
// testdata/list_oracle.go) and compares every result and both lists after each step.
TEST(IntervalListTest, MatchesGoContainerList) {
  std::string path = TestData("list_ops.txt");
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  BL lists[2];
  // Handles are numbered in order of creation, and the recording refers to them by that index.
  // Nothing is erased, even after Remove, or the later indexes would shift.
  std::vector<BL::ElementPtr> hs;
  // -1 stands for no element, for values here and for handle indexes in add.
  auto val = [](const BL::ElementPtr& e) -> int64_t {
    return e ? static_cast<int64_t>(e->Value.Start) : -1;
  };
  auto add = [&](BL::ElementPtr e) -> int64_t {
    if (!e) return -1;
    hs.push_back(std::move(e));
    return static_cast<int64_t>(hs.size()) - 1;
  };
  std::string line;
  int steps = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++steps;
    std::istringstream ls(line);
    int op, li;
    int64_t a, b, want;
    // Five numbers come first on each line: operation, list (0 or 1), two operands and the
    // expected result. What a and b mean depends on the operation: a value, a handle index or a
    // choice of source list.
    ls >> op >> li >> a >> b >> want;
    BL& l = lists[li];
    BL& other = lists[1 - li];
    // Moves and list copies return nothing, so their result stays 0.
    int64_t got = 0;
    switch (op) {
      case 0:
        got = add(l.PushFront(BI(static_cast<uint64_t>(a))));
        break;
      case 1:
        got = add(l.PushBack(BI(static_cast<uint64_t>(a))));
        break;
      case 2:
        got = add(l.InsertBefore(BI(static_cast<uint64_t>(a)), hs.at(b)));
        break;
      case 3:
        got = add(l.InsertAfter(BI(static_cast<uint64_t>(a)), hs.at(b)));
        break;
      case 4:
        got = static_cast<int64_t>(l.Remove(hs.at(a)).Start);
        break;
      case 5:
        l.MoveToFront(hs.at(a));
        break;
      case 6:
        l.MoveToBack(hs.at(a));
        break;
      case 7:
        l.MoveBefore(hs.at(a), hs.at(b));
        break;
      case 8:
        l.MoveAfter(hs.at(a), hs.at(b));
        break;
      case 9:
      case 10: {
        // With a equal to 1 the list is copied into itself, otherwise the other list is the
        // source.
        const BL& from = a == 1 ? l : other;
        if (op == 9) {
          l.PushBackList(from);
        } else {
          l.PushFrontList(from);
        }
        // The list copies return no handles, so new elements are found by walking the list and
        // numbered from front to back. Comparing pointers is reliable because hs keeps every known
        // element alive, so its address cannot be reused.
        for (auto e = l.Front(); e; e = e->Next()) {
          bool known = false;
          for (const auto& x : hs) known = known || x == e;
          if (!known) hs.push_back(e);
        }
        break;
      }
      case 11:
        got = val(hs.at(a)->Next());
        break;
      case 12:
        got = val(hs.at(a)->Prev());
        break;
      case 13:
        // Packs both ends into one number: front 3 and back 7 give 300007, and an empty list gives
        // -100001.
        got = val(l.Front()) * 100000 + val(l.Back());
        break;
      default:
        FAIL() << "unknown op in " << line;
    }
    ASSERT_EQ(got, want) << "step " << steps << ": " << line;
    std::string rest;
    // The remainder keeps its leading space, hence the " |" that starts mine. With 1 2 in the
    // first list and 10 in the second, both read " | 1 2 | 10".
    std::getline(ls, rest);
    std::string mine = " |";
    for (uint64_t v : Starts(lists[0])) mine += " " + std::to_string(v);
    mine += " |";
    for (uint64_t v : Starts(lists[1])) mine += " " + std::to_string(v);
    ASSERT_EQ(mine, rest) << "step " << steps << ": " << line;
    // The recorded text shows just the forward order, so the backward links are checked separately
    // after every step.
    ASSERT_EQ(Starts(lists[0]), StartsBackwards(lists[0]));
    ASSERT_EQ(Starts(lists[1]), StartsBackwards(lists[1]));
  }
  // Guards against a shortened fixture, which would otherwise pass with fewer steps.
  EXPECT_EQ(steps, 2000);
}

}  // namespace
}  // namespace quic::utils
