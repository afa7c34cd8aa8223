// The metric service as the rest of the process sees it (start-up, the control API, the
// command socket). MpMetricService is its only implementation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mpcore/speedtest/metric_events.h"
#include "mpcore/speedtest/observer.h"
#include "mpcore/speedtest/probe_connection.h"
#include "mpcore/speedtest/probe_stats.h"

namespace corvane::speedtest {

// Pure interface, so callers need not know the checker tasks or locks behind it.
class MetricServer {
 public:
  // Deleting through this type must reach MpMetricService's destructor, which stops the run and
  // joins the report loop.
  virtual ~MetricServer() = default;
  virtual void AddAccMode(const std::string& mode) = 0;
  virtual std::string DumpCheckerStats() = 0;
  virtual std::string DumpProbeStats() = 0;
  virtual std::string GetBestProbeAddr() = 0;
  virtual ConnManager& GetConnMgr() = 0;
  virtual std::string GetDefaultAccMode() = 0;
  virtual std::map<std::string, ReportSummaryStats> GetMetricSummary(const std::string& mode) = 0;
  // Returns a copy of the table that shares the observers, so it stays usable after a stop clears
  // the original.
  virtual std::map<std::string, std::shared_ptr<Observer>> GetObserverTable() = 0;
  virtual std::vector<std::string> GetProbeAddrs() = 0;
  virtual std::string GetT2AccProbeAddr() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsStartT2AccProbe() = 0;
  // Queued for the service loop; with 8 events waiting, a further one is dropped and logged, and
  // the caller is not told.
  virtual void SentMetricAccEvent(const MetricAccEvent& e) = 0;
  virtual void SentMetricPhyEvent(const MetricPhyEvent& e) = 0;
  virtual void SetBestProbeAddr(const std::string& addr) = 0;
  virtual void SetProbeAddrs(const std::vector<std::string>& addrs) = 0;
  virtual void SetT2AccProbeAddr(const std::string& addr) = 0;
  // Returns before the loop is marked running, so IsRunning may still be false.
  virtual void Start() = 0;
  virtual void StartAccProbe() = 0;
  virtual void Stop() = 0;
  virtual void UpdateAccMode(const std::string& mode) = 0;
};

}  // namespace corvane::speedtest
