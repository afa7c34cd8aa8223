// Process-wide state of the client core as the control plane shares it: the service loop and
// the core task write it; the control API and the command socket read it. Everything here may
// be called from any thread.
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/error.h"
#include "base/one_shot.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/instance.h"
#include "mpcore/speedtest/metric_server.h"

namespace corvane::accstart {

// The outcome of one accepted start request: no error once the core runs, otherwise the error
// that ended its attempts. Each request carries its own slot, so an outcome answers only the
// request that caused it and a later startAcc never sees an earlier start's result.
using StartOutcome = base::OneShot<base::Error>;

struct StartRequest {
  std::shared_ptr<StartOutcome> outcome;  // null when nobody waits (the launch-time start)
};

// The service loop's request queues, one slot each. The control API posts without waiting
// (a full queue is its "signal failed"); the launch-time start waits for room. The service loop
// is the only consumer. A request the loop ignores (a core already running) leaves its outcome
// slot unanswered, and the waiting call ends by its own deadline.
struct ServiceQueues {
  base::Chan<StartRequest> start{1};
  base::Chan<bool> stop{1};
};

// Slots, published atomically. A reader gets a shared reference it may go on using after the
// slot has changed; an empty pointer means "nothing there yet".
std::shared_ptr<core::Instance> CurrentInstance();
void SetCurrentInstance(std::shared_ptr<core::Instance> inst);

std::shared_ptr<speedtest::MetricServer> CurrentMetricServer();
void SetCurrentMetricServer(std::shared_ptr<speedtest::MetricServer> m);

std::shared_ptr<ServiceQueues> CurrentServiceQueues();
void SetCurrentServiceQueues(std::shared_ptr<ServiceQueues> q);

// The configuration as the core start left it (registration and scheduler settings applied),
// for texts that need it without an Instance (the command socket's showConfig). Set once by
// the service loop before it opens any listener.
std::shared_ptr<const cmd::ClientConfig> LaunchConfig();
void SetLaunchConfig(std::shared_ptr<const cmd::ClientConfig> c);

}  // namespace corvane::accstart
