// The checker tasks: each waits for its samples, ticks and reset signals and hands them to its
// pure core (physical_checker.h, acc_mode_checker.h). All time comes from the injected clock.
//
// Lock order: the service state (CheckerServiceView, which takes the service lock) is read
// first, then the checker's own mutex is taken for one input. Summaries and dumps from other
// tasks go through WithChecker, so they never see a half-handled sample.
#pragma once

#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "mpcore/speedtest/acc_mode_checker.h"
#include "mpcore/speedtest/checker_events.h"
#include "mpcore/speedtest/observer.h"
#include "mpcore/speedtest/physical_checker.h"

namespace corvane::speedtest {

// The "Direct" checker task: the enable check.
class EnableCheckTask {
 public:
  struct Inputs {
    base::Chan<RTTStats>* samples = nullptr;   // the Direct observer's queue
    base::Chan<bool>* reset_window = nullptr;  // resetPhyWindowChan
    base::Chan<bool>* reset_timers = nullptr;  // resetEnableCheckWndTimerChan
  };
  EnableCheckTask(base::Clock& clock, CheckerServiceView& view, CheckerSink& sink, Inputs in,
                  const MsgCheckConfig& direct);

  // Runs until `ctx` ends.
  void Run(base::Context& ctx);

  template <class F>
  auto WithChecker(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(core_.Checker());
  }

 private:
  base::Clock& clock_;
  CheckerServiceView& view_;
  CheckerSink& sink_;
  Inputs in_;
  std::mutex mu_;  // guards core_
  EnableCheckCore core_;
};

// The disable-check task of "Bonding", "FastSwitching" or "Redundant".
class DisableCheckTask {
 public:
  struct Inputs {
    base::Chan<RTTStats>* samples = nullptr;   // the mode's observer queue
    base::Chan<bool>* reset_window = nullptr;  // the mode's window reset signal
  };
  DisableCheckTask(base::Clock& clock, CheckerServiceView& view, CheckerSink& sink, Inputs in,
                   std::string mode, const MetricUserConfig& cfg);

  void Run(base::Context& ctx);

  template <class F>
  auto WithChecker(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(core_.Checker());
  }

 private:
  void Deliver(const std::vector<DisableOutput>& out);

  base::Clock& clock_;
  CheckerServiceView& view_;
  CheckerSink& sink_;
  Inputs in_;
  std::string mode_;
  std::mutex mu_;  // guards core_
  DisableCheckCore core_;
};

// The "T2ACC" checker: statistics only, no ticks and no recommendation. The object outlives
// its runs, so the service's summaries and clearing (WithChecker) reach it at any time.
class T2AccCheckTask {
 public:
  T2AccCheckTask(base::Clock& clock, CheckerServiceView& view);

  // Takes the samples of `observer` until `ctx` ends. Every run builds its observers afresh
  // from the "T2ACC" settings, read at its start.
  void StartT2ACCModeChecker(base::Context& ctx, Observer& observer);

  template <class F>
  auto WithChecker(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(checker_);
  }

 private:
  base::Clock& clock_;
  CheckerServiceView& view_;
  std::mutex mu_;  // guards checker_
  T2AccModeChecker checker_;
};

// Hands a disable recommendation on: the report text to the report queue (dropped with a
// warning when full), then the event to the notifier.
void DeliverDisableOutput(CheckerSink& sink, const DisableOutput& o);

}  // namespace corvane::speedtest
