/*
 * Registration and delivery meet only in a mutex-guarded shared pointer: each notify function
 * copies it under the mutex and makes the virtual call after the mutex is released. With an empty
 * slot the event is lost, not kept for a notifier installed later.
 */
#include "mpcore/speedtest/acc_notify_service.h"

#include <mutex>

namespace corvane::speedtest {

namespace {

// A function-local static is built on first use, so registering from another file's static
// initializer works whatever the initialization order.
std::mutex& NotifierSlotMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<AccNotifyService>& NotifierSlot() {
  static std::shared_ptr<AccNotifyService> slot;
  return slot;
}

// A copy, so a notifier replaced meanwhile lives until this call has returned.
std::shared_ptr<AccNotifyService> InstalledNotifier() {
  std::lock_guard<std::mutex> lock(NotifierSlotMutex());
  return NotifierSlot();
}

}  // namespace

void RegisterAccNotifyService(std::shared_ptr<AccNotifyService> n) {
  std::lock_guard<std::mutex> lock(NotifierSlotMutex());
  NotifierSlot() = std::move(n);
}

void NotifyMetricBestProbeAddr(const BestProbeAddrEvent& e) {
  if (auto n = InstalledNotifier()) n->NotifyBestProbeAddr(e);
}

void NotifyDisableAccEvent(const DisableAccEvent& e) {
  if (auto n = InstalledNotifier()) n->NotifyDisableAcc(e);
}

void NotifyEnableAccEvent(const EnableAccEvent& e) {
  if (auto n = InstalledNotifier()) n->NotifyEnableAcc(e);
}

void NotifyMetricOutput(const MetricOutput& o) {
  if (auto n = InstalledNotifier()) n->NotifyMetricOutput(o);
}

void NotifyMetricStatus(int code, const std::string& text) {
  if (auto n = InstalledNotifier()) n->NotifyStatus(code, text);
}

}  // namespace corvane::speedtest
