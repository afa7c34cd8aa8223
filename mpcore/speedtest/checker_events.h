// What the checkers hand out, and what they read of the metric service. The service
// implements CheckerServiceView and CheckerSink; tests and the replay tool use fakes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace corvane::speedtest {

struct EnableAccEvent {
  int AccMode = 0;  // 1 Bonding, 2 Redundant, 3 FastSwitching
  bool Mandatory = false;
  int Code = 0;  // 1 RTT, 2 loss, 3 jitter
  std::string Reason;
  std::string MetricEvents;  // the interface table text
};
BASE_GO_RECORD(EnableAccEvent, AccMode, Mandatory, Code, Reason, MetricEvents)

struct DisableAccEvent {
  int AccMode = 0;
  bool Mandatory = false;
  int Code = 0;
  std::string Reason;
};
BASE_GO_RECORD(DisableAccEvent, AccMode, Mandatory, Code, Reason)

// One registered acceleration mode as the enable check sees it.
struct AccModeSnapshot {
  std::string Name;
  bool Enabled = false;
  base::Time Changed;  // monotonic time of registration or the last switch
};

class CheckerServiceView {
 public:
  virtual ~CheckerServiceView() = default;
  // Each call takes the service lock; a checker calls them before it locks its own state.
  virtual std::string MasterIfName() = 0;
  virtual bool ModeEnabled(std::string_view mode) = 0;
  virtual std::vector<AccModeSnapshot> AccModes() = 0;
  virtual std::string PhyEventsText() = 0;
};

class CheckerSink {
 public:
  virtual ~CheckerSink() = default;
  // None of these may block on the checker that calls them.
  virtual void NotifyEnableAcc(const EnableAccEvent& e) = 0;
  virtual void NotifyDisableAcc(const DisableAccEvent& e) = 0;
  // A text for the monitoring report queue; false when the queue was full.
  virtual bool Report(const std::string& text) = 0;
};

}  // namespace corvane::speedtest
