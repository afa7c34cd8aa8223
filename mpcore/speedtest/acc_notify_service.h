// Where recommendations, probe results and status codes leave the metric service: one
// process-wide slot holding the installed notifier. The notifier only queues; it never calls
// back into the service (the service calls it with its lock held).
#pragma once

#include <memory>
#include <string>

#include "mpcore/speedtest/checker_events.h"
#include "mpcore/speedtest/msg_handler.h"
#include "mpcore/speedtest/probe_connection.h"

namespace corvane::speedtest {

class AccNotifyService {
 public:
  virtual ~AccNotifyService() = default;
  virtual void NotifyBestProbeAddr(const BestProbeAddrEvent& e) = 0;
  virtual void NotifyDisableAcc(const DisableAccEvent& e) = 0;
  virtual void NotifyEnableAcc(const EnableAccEvent& e) = 0;
  virtual void NotifyMetricOutput(const MetricOutput& o) = 0;
  virtual void NotifyStatus(int code, const std::string& text) = 0;
};

// Replaces the installed notifier (null removes it).
void RegisterAccNotifyService(std::shared_ptr<AccNotifyService> n);

// Each calls the installed notifier, or does nothing when none is installed.
void NotifyMetricBestProbeAddr(const BestProbeAddrEvent& e);
void NotifyDisableAccEvent(const DisableAccEvent& e);
void NotifyEnableAccEvent(const EnableAccEvent& e);
void NotifyMetricOutput(const MetricOutput& o);
void NotifyMetricStatus(int code, const std::string& text);

}  // namespace corvane::speedtest
