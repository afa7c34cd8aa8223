// What the command socket's commands reach, as two small interfaces, so the dispatchers run
// over fakes in tests. The process's own adapter reads the shared slots of the running core
// and the metric service (accstart/core_slots.h) at every call; nothing is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mpcore/speedtest/metric_server.h"

namespace corvane::clisock {

// The running Instance's commands.
class CliInstance {
 public:
  virtual ~CliInstance() = default;
  virtual std::string Dump(std::string_view kind, std::string_view filter) = 0;
  virtual std::string DumpRules() = 0;
  virtual std::string ShowConfig() = 0;
  virtual base::Error Stop() = 0;
};

// The client dispatcher's view of the process. Called from connection tasks, concurrently.
class CliCore {
 public:
  virtual ~CliCore() = default;
  // The Instance of the latest core start, or null before the first one.
  virtual std::shared_ptr<CliInstance> Instance() = 0;
  // The metric service, or null when metrics are off.
  virtual std::shared_ptr<speedtest::MetricServer> MetricServer() = 0;
  // The gateway list option `c`, for the configuration text without an Instance.
  virtual std::string GatewayList() = 0;
  // The metric configuration text.
  virtual std::string MetricConfigText() = 0;
  // The port of the "profiling" command's listener.
  virtual int ProfilingPort() = 0;
  // Runs `fn` on a task of its own that outlives the command (profiling, startMetric).
  virtual void Go(const std::string& name, std::function<void()> fn) = 0;
};

// The gateway dispatcher's view: the gateway-side session table.
class CliSessions {
 public:
  virtual ~CliSessions() = default;
  // ID 0: every session.
  virtual std::string DumpSession(uint64_t id, std::string_view kind) = 0;
  virtual base::Error CloseSession(uint64_t id) = 0;
};

// The process's adapter over the shared slots; `profilingPort` is 6061 in the product.
std::shared_ptr<CliCore> NewProcessCliCore(int profilingPort = 6061);

}  // namespace corvane::clisock
