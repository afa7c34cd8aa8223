/*
 * Passes the metric service's notifications to the log, and enable and disable recommendations
 * also to the gRPC server's event queues. InitAccNotifyService registers the receiver and stores
 * the one piece of shared state, the switch that picks the log level of metric outputs.
 */
#include "mpcore/accnotify/acc_notifier.h"

#include <atomic>
#include <memory>

#include "base/log.h"
#include "mpcore/localgrpc/event_queues.h"

namespace corvane::accnotify {
namespace {

// Relaxed access is enough because the flag guards no other data: an output logged while the
// switch changes goes out at either level, and nothing else depends on it.
std::atomic<bool> dumpMetricSwitch{false};

}  // namespace

void AccNotifier::NotifyEnableAcc(const speedtest::EnableAccEvent& e) {
  LOG_WARN("[AccNotifier] Notify Enable Acc %+v", e);
  localgrpc::NotifyEnableAccEvent2GrpcServer(e);
}

void AccNotifier::NotifyDisableAcc(const speedtest::DisableAccEvent& e) {
  LOG_WARN("[AccNotifier] Notify Disable Acc %+v", e);
  localgrpc::NotifyDisableAccEvent2GrpcServer(e);
}

void AccNotifier::NotifyMetricOutput(const speedtest::MetricOutput& o) {
  if (dumpMetricSwitch.load(std::memory_order_relaxed)) {
    LOG_INFO("[AccNotifier] Notify Metric Output: %+v", o);
  } else {
    LOG_DEBUG("[AccNotifier] Notify Metric Output: %+v", o);
  }
}

void AccNotifier::NotifyStatus(int code, const std::string& text) {
  LOG_WARN("[AccNotifier] Notify Metric status:%d msg:%s", code, text);
}

void AccNotifier::NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent& e) {
  LOG_WARN("[AccNotifier] Notify Metric BestProbeAddr: %+v", e);
}

void InitAccNotifyService(bool dumpMetric) {
  speedtest::RegisterAccNotifyService(std::make_shared<AccNotifier>());
  LOG_INFO("[Metric] InitAccNotifyService");
  dumpMetricSwitch.store(dumpMetric, std::memory_order_relaxed);
}

}  // namespace corvane::accnotify
