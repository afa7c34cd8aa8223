/*
 * Follows one sequence through the event slot: posts before a server is published vanish silently,
 * and posts afterwards fill both queues until the ninth is dropped with a warning.
 */
#include "mpcore/localgrpc/event_queues.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace corvane::localgrpc {
namespace {

// Relies on the process-wide slot still being empty, so nothing may publish a server earlier in
// the same process.
TEST(EventQueues, DropBeforeListeningThenKeepEightOldestFirst) {
  base::LogCapture logs(base::LogLevel::kTrace);
  // Not listening yet: nothing is kept and nothing is said.
  ASSERT_EQ(CurrentMpCoreGrpcServer(), nullptr);
  NotifyEnableAccEvent2GrpcServer({1, true, 1, "early", ""});
  NotifyDisableAccEvent2GrpcServer({1, true, 2, "early"});
  EXPECT_TRUE(logs.Messages().empty());

  auto srv = std::make_shared<MpCoreGrpcServer>();
  PublishMpCoreGrpcServer(srv);
  // Nine posts meet eight places, so only number 9 is refused in each queue. Negative codes tell
  // the disable records from the enable ones.
  for (int i = 1; i <= 9; ++i) {
    NotifyEnableAccEvent2GrpcServer({1, false, i, "r", "tbl"});
    NotifyDisableAccEvent2GrpcServer({2, true, -i, "d"});
  }
  auto warnings = logs.Messages(base::LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "[MpCoreService] Notify Enable Acc {AccMode:1 Mandatory:false Code:9 Reason:r "
            "MetricEvents:tbl} failed: client maybe not connected yet!");
  EXPECT_EQ(warnings[1],
            "[MpCoreService] Notify Disable Acc {AccMode:2 Mandatory:true Code:-9 Reason:d} "
            "failed: client maybe not connected yet!");
  // The refused record is the newest one, so codes 1 to 8 come out in posting order.
  for (int i = 1; i <= 8; ++i) {
    auto e = srv->enableEvent.TryRecv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, i);
    auto d = srv->disableEvent.TryRecv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Code, -i);
  }
  EXPECT_FALSE(srv->enableEvent.TryRecv());
  EXPECT_FALSE(srv->disableEvent.TryRecv());
}

}  // namespace
}  // namespace corvane::localgrpc
