// The control plane's receiver of the metric service's notifications: every one is logged,
// and enable and disable recommendations go on to the control API's event streams. Stateless:
// any of the metric service's tasks may call it at once, and nothing here waits.
#pragma once

#include <string>

#include "mpcore/speedtest/acc_notify_service.h"

namespace corvane::accnotify {

class AccNotifier : public speedtest::AccNotifyService {
 public:
  void NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent& e) override;
  void NotifyDisableAcc(const speedtest::DisableAccEvent& e) override;
  void NotifyEnableAcc(const speedtest::EnableAccEvent& e) override;
  void NotifyMetricOutput(const speedtest::MetricOutput& o) override;
  void NotifyStatus(int code, const std::string& text) override;
};

// Installs an AccNotifier as the metric service's receiver and keeps `dumpMetric`, which puts
// metric outputs at info level instead of debug. Called once, before the metric service starts.
void InitAccNotifyService(bool dumpMetric);

}  // namespace corvane::accnotify
