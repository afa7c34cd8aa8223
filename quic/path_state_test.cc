#include "quic/path_state.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PathState, UsableAndDegraded) {
  const struct {
    int32_t v;
    bool usable, degraded;
  } cases[] = {{100, true, false}, {99, true, true}, {61, true, true},  {60, false, true},
               {30, false, true},  {1, false, true}, {0, false, false}, {-2, false, false}};
  for (const auto& c : cases) {
    auto s = static_cast<PathState>(c.v);
    EXPECT_EQ(IsUsable(s), c.usable) << c.v;
    EXPECT_EQ(IsDegraded(s), c.degraded) << c.v;
  }
}

// A demotion decided on an ok path must not bring back a path closed in the meantime.
TEST(PathState, GuardedChangeLosesToAClose) {
  AtomicPathState s(PathState::kOk);
  EXPECT_EQ(s.Exchange(PathState::kClosed), PathState::kOk);
  EXPECT_FALSE(s.CompareExchange(PathState::kOk, PathState::kPotentiallyFailed));
  EXPECT_EQ(s.Load(), PathState::kClosed);
  AtomicPathState t(PathState::kCandidate);
  EXPECT_TRUE(t.CompareExchange(PathState::kCandidate, PathState::kOk));
  EXPECT_EQ(t.Load(), PathState::kOk);
}

}  // namespace
}  // namespace quic
