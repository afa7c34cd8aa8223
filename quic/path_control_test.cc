/*
 * Exercises the path bookkeeping directly, with plain values and no session. The group, list and
 * mark tests are sequences in which each step relies on the state left by the one before, so their
 * order matters. The demotion and requeue tests are tables of independent cases. Time is passed in
 * as a value, so nothing waits.
 */
#include "quic/path_control.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PathControl, PriorityOrderKeepsEnablingOrderAmongEquals) {
  std::vector<SortedPath> sorted;
  // Path 3 goes in front of 1, path 5 behind 1 because both have priority 64, and path 7 at the
  // end.
  for (SortedPath p : {SortedPath{1, 64}, SortedPath{3, 10}, SortedPath{5, 64}, SortedPath{7, 200}}) {
    InsertByPriority(sorted, p);
  }
  EXPECT_EQ(sorted, (std::vector<SortedPath>{{3, 10}, {1, 64}, {5, 64}, {7, 200}}));
  EXPECT_TRUE(RemoveSorted(sorted, 1));
  EXPECT_FALSE(RemoveSorted(sorted, 1));
  EXPECT_EQ(sorted, (std::vector<SortedPath>{{3, 10}, {5, 64}, {7, 200}}));
}

TEST(PathControl, GroupsSelectOneAndFreeItForTheNext) {
  PathGroups g;
  EXPECT_EQ(g.Dump("10.1.0.2"), "");
  g.Add("10.1.0.2", 1);
  g.Add("10.1.0.2", 3);
  g.Add("10.2.0.2", 5);
  EXPECT_FALSE(g.HasSelected("10.1.0.2"));
  g.Select("10.1.0.2", 1);
  EXPECT_TRUE(g.HasSelected("10.1.0.2"));
  EXPECT_EQ(g.Dump("10.1.0.2"), "{isSelected:true SelectedPath:1 PathIDs:[1 3]}");
  EXPECT_EQ(g.DumpAll(),
            "{LocalAddr:10.1.0.2 PathGroup:{isSelected:true SelectedPath:1 PathIDs:[1 3]}} "
            "{LocalAddr:10.2.0.2 PathGroup:{isSelected:false SelectedPath:0 PathIDs:[5]}}");
  g.Del("10.1.0.2", 3);  // a member that is not selected leaves the selection alone
  EXPECT_TRUE(g.HasSelected("10.1.0.2"));
  g.Add("10.1.0.2", 3);
  // Deleting the selected path clears the selection while member 3 keeps the group alive; deleting
  // 3 as well then removes the group.
  g.Del("10.1.0.2", 1);
  EXPECT_FALSE(g.HasSelected("10.1.0.2"));
  EXPECT_EQ(g.Dump("10.1.0.2"), "{isSelected:false SelectedPath:0 PathIDs:[3]}");
  g.Del("10.1.0.2", 3);
  EXPECT_EQ(g.Find("10.1.0.2"), nullptr);
}

TEST(PathControl, ReuseMarkHoldsTenSeconds) {
  PathReuseMarks m;
  const base::Time t0 = base::Time::FromNanos(5'000'000'000);
  m.Mark(3, t0);
  EXPECT_TRUE(m.Marked(3, t0 + base::Duration::Milliseconds(9999)));
  EXPECT_FALSE(m.Marked(5, t0));
  // Asked last because this lookup erases the mark: 10 s is the first moment it no longer holds, 1
  // ms after the check that still found it.
  EXPECT_FALSE(m.Marked(3, t0 + base::Duration::Seconds(10)));
}

TEST(PathControl, DemotionNeedsThreeEnabledAndAnotherUsablePath) {
  using S = PathState;
  // The first case fails on the count alone. In the third, three paths are enabled, but path 3 is
  // not usable and neither path 0 nor the path itself counts. In the fourth, path 5 is enough
  // whatever the state of path 3.
  struct Case {
    std::vector<EnabledPathFact> enabled;
    protocol::PathID self;
    bool can;
  } cases[] = {
      {{{0, S::kOk}, {1, S::kOk}}, 1, false},
      {{{0, S::kOk}, {1, S::kOk}, {3, S::kOk}}, 1, true},
      {{{0, S::kOk}, {1, S::kOk}, {3, S::kPotentiallyFailed}}, 1, false},
      {{{0, S::kOk}, {1, S::kOk}, {3, S::kHighLossRate}, {5, S::kOk}}, 1, true},
      // Path 0 alone beside this one does not count.
      {{{0, S::kOk}, {1, S::kOk}, {3, S::kClosed}}, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanDemote(c.enabled, c.self), c.can);
}

TEST(PathControl, RequeueRoutesLikeRetransmission) {
  using K = wire::FrameKind;
  using R = RequeueRoute;
  struct Case {
    K kind;
    R route;
  } cases[] = {
      {K::kStream, R::kStreamRetransmission},   {K::kDatagramFlow, R::kDatagramRetransmission},
      {K::kBlocked, R::kBlockedQueue},          {K::kClosePath, R::kControlFrames},
      {K::kRstStream, R::kControlFrames},       {K::kWindowUpdate, R::kWindowUpdateIfCurrent},
      {K::kPaths, R::kNewPathsFrame},           {K::kGoaway, R::kControlFrames},
      {K::kConnectionClose, R::kControlFrames}, {K::kAddAddress, R::kControlFrames},
      {K::kPathInfo, R::kControlFrames},
  };
  // The kind is printed as a number so that a failure shows which row of the table it came from.
  for (const auto& c : cases) EXPECT_EQ(RouteRequeuedFrame(c.kind), c.route) << int(c.kind);
}

}  // namespace
}  // namespace quic
