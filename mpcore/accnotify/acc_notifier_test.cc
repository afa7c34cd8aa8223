/*
 * Drives the notifier through the metric service's own notify functions and checks what comes out
 * in the captured log and in the gRPC server's event queues. The first test covers the log level
 * of metric outputs, the second the wording of the other notifications and the forwarding of
 * recommendations.
 */
#include "mpcore/accnotify/acc_notifier.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "mpcore/localgrpc/event_queues.h"

namespace corvane::accnotify {
namespace {

using base::LogLevel;

// Keeps level and message alone, so a comparison with expected entries covers order, level and
// text and ignores whatever else an entry holds.
std::vector<std::pair<LogLevel, std::string>> notifierEntries(const base::LogCapture& logs) {
  std::vector<std::pair<LogLevel, std::string>> out;
  for (const auto& e : logs.Entries()) out.emplace_back(e.level, e.msg);
  return out;
}

TEST(AccNotifier, MetricOutputLevelFollowsTheDumpSwitch) {
  speedtest::MetricOutput o;
  o.AccMode = 1;
  o.ConnName = "Bonding";
  o.Rtt = 42;
  // Fields left unset still appear, as 0 or as nothing after the colon, so the text pins the full
  // field list and its order.
  const std::string text =
      "[AccNotifier] Notify Metric Output: {AccMode:1 ConnName:Bonding IfType:0 Timestamp:0 "
      "LocalAddr: PublicAddr: RemoteAddr: Rtt:42}";
  struct Case {
    bool dump;
    LogLevel capture;
    std::vector<std::pair<LogLevel, std::string>> want;
  };
  const Case cases[] = {
      {false, LogLevel::kInfo, {}},  // off: only a debug or trace logger writes it
      {false, LogLevel::kDebug, {{LogLevel::kDebug, text}}},
      {true, LogLevel::kInfo, {{LogLevel::kInfo, text}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    // Runs before the capture begins: its own info line would otherwise be recorded and break the
    // cases that capture at info or debug level.
    InitAccNotifyService(c.dump);
    base::LogCapture logs(c.capture);
    speedtest::NotifyMetricOutput(o);
    EXPECT_EQ(notifierEntries(logs), c.want);
  }
}

TEST(AccNotifier, LogsEveryNotificationAndForwardsRecommendationsOnceListening) {
  {
    base::LogCapture logs(LogLevel::kTrace);
    InitAccNotifyService(false);
    EXPECT_EQ(notifierEntries(logs),
              (std::vector<std::pair<LogLevel, std::string>>{
                  {LogLevel::kInfo, "[Metric] InitAccNotifyService"}}));
  }
  base::LogCapture logs(LogLevel::kTrace);
  // Not listening yet: the notifier's own line and nothing more.
  ASSERT_EQ(localgrpc::CurrentMpCoreGrpcServer(), nullptr);
  speedtest::NotifyEnableAccEvent({2, true, 1, "rtt", "if-table"});
  auto srv = std::make_shared<localgrpc::MpCoreGrpcServer>();
  localgrpc::PublishMpCoreGrpcServer(srv);
  speedtest::NotifyEnableAccEvent({1, false, 3, "jitter", "if-table"});
  speedtest::NotifyDisableAccEvent({3, true, -7, "loss"});
  speedtest::NotifyMetricStatus(-2, "probe socket failed");
  speedtest::NotifyMetricBestProbeAddr({"127.0.0.1:7001", "Bonding"});
  EXPECT_EQ(
      notifierEntries(logs),
      (std::vector<std::pair<LogLevel, std::string>>{
          {LogLevel::kWarning,
           "[AccNotifier] Notify Enable Acc {AccMode:2 Mandatory:true Code:1 Reason:rtt "
           "MetricEvents:if-table}"},
          {LogLevel::kWarning,
           "[AccNotifier] Notify Enable Acc {AccMode:1 Mandatory:false Code:3 Reason:jitter "
           "MetricEvents:if-table}"},
          {LogLevel::kWarning,
           "[AccNotifier] Notify Disable Acc {AccMode:3 Mandatory:true Code:-7 Reason:loss}"},
          {LogLevel::kWarning, "[AccNotifier] Notify Metric status:-2 msg:probe socket failed"},
          {LogLevel::kWarning,
           "[AccNotifier] Notify Metric BestProbeAddr: {ProbeAddr:127.0.0.1:7001 "
           "MetricObject:Bonding}"},
      }));
  // The first event out has Code 3, not 1: the recommendation sent before the server was published
  // was logged but not kept for later delivery. The empty second read shows that nothing else was
  // queued.
  auto e = srv->enableEvent.TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 3);
  EXPECT_EQ(e->MetricEvents, "if-table");  // the stream leaves it out, not the notifier
  EXPECT_FALSE(srv->enableEvent.TryRecv());
  auto d = srv->disableEvent.TryRecv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code, -7);
}

}  // namespace
}  // namespace corvane::accnotify
