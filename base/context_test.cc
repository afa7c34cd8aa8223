/*
 * Checks how cancellation, errors and deadlines travel through a context tree. Timed cases use a
 * ManualClock, so timers fire on the test's own thread inside Advance and the results can be
 * checked right after it. Errors are mostly compared with Same, since identity shows that one
 * error was passed down rather than rebuilt.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

TEST(Context, CancelEndsItAndItsChildrenWithTheSameError) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  EXPECT_FALSE(root->IsDone());
  EXPECT_FALSE(root->Err());

  Error why = Error::New("session closed");
  EXPECT_TRUE(child->Cancel(why));
  EXPECT_FALSE(child->Cancel(Error::New("later")));  // the first error stays
  EXPECT_FALSE(root->IsDone());                      // a parent is not affected
  EXPECT_TRUE(child->Done().IsClosed());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(grandchild->Err().Same(why));

  // No argument, so ContextCanceled() is filled in; the child ended earlier and keeps its own
  // error.
  root->Cancel();
  EXPECT_TRUE(root->Err().Same(ContextCanceled()));
  EXPECT_EQ(root->Err().Text(), "context canceled");
  EXPECT_TRUE(child->Err().Same(why));
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto root = Context::WithCancel(nullptr);
  root->Cancel();
  // The parent is already over, so MakeChild cancels the child before returning it.
  auto child = Context::WithCancel(root);
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(child->Err().Same(ContextCanceled()));
}

TEST(Context, BackgroundNeverEnds) {
  EXPECT_FALSE(Context::Background()->Cancel());
  EXPECT_FALSE(Context::Background()->IsDone());
  EXPECT_TRUE(Context::Background()->Deadline().IsZero());
}

TEST(Context, TimeoutOnTheManualClock) {
  ManualClock clock;
  auto root = Context::WithCancel(Context::Background());
  auto ctx = Context::WithTimeout(root, kSecond, clock);
  auto child = Context::WithCancel(ctx);
  EXPECT_EQ(ctx->Deadline(), clock.Now() + kSecond);
  EXPECT_EQ(child->Deadline(), ctx->Deadline());  // inherited
  // One millisecond short of the timeout; the next Advance lands exactly on it, which already
  // counts as due.
  clock.Advance(kMillisecond * 999);
  EXPECT_FALSE(ctx->IsDone());
  clock.Advance(kMillisecond);
  EXPECT_TRUE(ctx->IsDone());
  EXPECT_TRUE(ctx->Err().Same(ContextDeadlineExceeded()));
  EXPECT_TRUE(ctx->Err().Is(ErrorKind::kTimeout));
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(child->Err().Same(ContextDeadlineExceeded()));
  EXPECT_FALSE(root->IsDone());
}

TEST(Context, DeadlineTable) {
  ManualClock clock;
  struct Case {
    Duration parent;  // zero: no parent deadline
    Duration child;
    Duration effective;
  };
  // The rows cover no parent deadline, a later one and an earlier one. In the last, the parent's
  // timer fires at 1 s and its Cancel ends ctx, whose own timer was set for 5 s.
  for (const Case& c : {Case{Duration(), kSecond, kSecond}, Case{kSecond * 2, kSecond, kSecond},
                        Case{kSecond, kSecond * 5, kSecond}}) {
    Time now = clock.Now();
    auto parent = c.parent.IsZero() ? Context::WithCancel(nullptr)
                                    : Context::WithTimeout(nullptr, c.parent, clock);
    auto ctx = Context::WithTimeout(parent, c.child, clock);
    EXPECT_EQ(ctx->Deadline(), now + c.effective);
    clock.Advance(c.effective - kNanosecond);
    EXPECT_FALSE(ctx->IsDone());
    clock.Advance(kNanosecond);
    EXPECT_TRUE(ctx->IsDone());
    // Runs out timers still pending, such as the parent's 2 s one in the second row, before the
    // next row starts.
    clock.Advance(kSecond * 10);
  }
}

TEST(Context, PastDeadlineEndsAtOnceAndCancelDropsTheTimer) {
  ManualClock clock;
  // Already due, so it is cancelled without scheduling anything; the count of 1 below comes from
  // ctx alone.
  auto late = Context::WithDeadline(nullptr, clock.Now() - kSecond, clock);
  EXPECT_TRUE(late->Err().Same(ContextDeadlineExceeded()));
  auto ctx = Context::WithTimeout(nullptr, kHour, clock);
  EXPECT_EQ(clock.Pending(), 1u);
  ctx->Cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  { auto dropped = Context::WithTimeout(nullptr, kHour, clock); }
  // The destructor cancelled the timer of the context dropped at the end of the scope above.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, DestroyedChildLeavesItsParent) {
  auto root = Context::WithCancel(nullptr);
  // Each temporary's destructor calls RemoveChild, so root's map is empty by the time root is
  // cancelled.
  for (int i = 0; i < 1000; ++i) Context::WithCancel(root);  // each child dies at once
  root->Cancel();                                            // nothing dangling to walk over
  EXPECT_TRUE(root->IsDone());
}

}  // namespace
}  // namespace base
