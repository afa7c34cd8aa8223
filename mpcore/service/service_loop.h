// The service loop: the long-lived control task. It publishes the request queues and the
// launch configuration, opens the side listeners through the hooks, sets up the metric
// service, and then serves start requests, stop requests and the termination signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/latch.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/speedtest/metric_server.h"

namespace corvane::service {

// The side listeners, written elsewhere; an empty member is skipped. Called on the loop's
// task unless noted.
struct ServiceHooks {
  std::function<void(int port)> startPProf;  // on a task of its own; blocks
  std::function<void(bool dispatcher, const std::string& host, int port)> startCliSock;  // ditto
  std::function<void(int64_t interval)> setupMetrics;  // only with a positive interval
  std::function<void(const std::string& addr)> startGrpc;  // returns once listening
  std::function<void()> stopGrpc;
  std::function<void(bool dumpMetric)> initAccNotify;
};

// How the termination signal reaches the loop: the signal thread posts the signal's name;
// the loop closes `stopped` once the stop sequence and the control API's stop are done.
struct SignalRelay {
  base::Chan<std::string> signals{1};
  base::Latch stopped;
};

struct ServiceOptions {
  ServiceHooks hooks;
  std::shared_ptr<SignalRelay> signals;  // none: the loop never ends
  // Makes the metric service; NewMpMetricService with the default listener and SendMessage
  // when unset.
  std::function<std::shared_ptr<speedtest::MetricServer>(const std::string& defaultMode,
                                                         const std::string& dataKey)>
      newMetricService;
};

// The metric service's default acceleration mode: 6 "FastSwitching", 255 "Redundant", else
// "Bonding".
std::string DefaultAccMode(int64_t schMode);

// Runs the loop on the caller's task with `cfg` as the launch configuration; returns only
// after a signal has been served.
void StartMultipathService(bool cliSock, const cmd::ClientConfig& cfg, ServiceOptions opts);

}  // namespace corvane::service
