// The disable checks of one acceleration mode ("Bonding", "FastSwitching", "Redundant") and
// the statistics-only "T2ACC" checker.
//
// DisableCheckCore is the whole decision logic without a task: samples, ticks and window
// resets go in with the service state they need, recommendations come out. The task around
// it (checker_tasks.h) only waits for those inputs and passes the outputs on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mpcore/speedtest/checker_events.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/observers.h"

namespace corvane::speedtest {

struct AccModeChecker {
  std::string Mode;
  AccObserver AccChecker;
  PhyObserver MasterPhyChecker;
  std::map<std::string, PhyObserver> SlavePhyCheckers;

  void ResetCheckWindow();
  void ResetSlavePhyCheckPrimaryWindow();
  void ResetSlavePhyCheckSecondaryWindow();
  // JSON object of the last primary-window data per path; members in byte order.
  std::string ReportCheckWindowRTT() const;
  void ClearStats();
  std::map<std::string, MsgSummaryStats> GetMetricSummary() const;

  struct Verdict {
    bool fired = false;
    int code = 0;
    std::string reason;
  };
  Verdict CheckLossDetect() const;
  Verdict CheckMaxRTTDetect() const;
  bool IfSlavePhyCheckAllLoss() const;
};

struct T2AccModeChecker {
  std::string Mode = "T2ACC";
  T2AccObserver AccChecker;
  T2PhyObserver MasterPhyChecker;

  void ClearStats();
  std::map<std::string, MsgSummaryStats> GetMetricSummary() const;
  // Routes one sample; false for a sample of a mode it does not take.
  bool HandleEvent(const RTTStats& s, const std::string& master);
};

// A disable recommendation with the text for the report queue.
struct DisableOutput {
  DisableAccEvent Event;
  std::string ReportText;
};

// The service state a decision reads.
struct DisableCheckState {
  std::string Master;
  bool Enabled = false;
  bool Enhanced = false;
};

class DisableCheckCore {
 public:
  // `mode` is "Bonding", "FastSwitching" or "Redundant"; `cfg` its settings (internal units).
  DisableCheckCore(std::string mode, const MetricUserConfig& cfg);

  // A sample, handled at wall time `now`. Per-sample checks ignore the enabled flag and the
  // master. Samples of other modes are logged and dropped.
  std::vector<DisableOutput> OnSample(const RTTStats& s, const DisableCheckState& st,
                                      base::WallTime now);
  void OnWindowReset();
  std::vector<DisableOutput> OnPrimaryTick(const DisableCheckState& st);
  std::vector<DisableOutput> OnSecondaryTick(const DisableCheckState& st);

  AccModeChecker& Checker() { return checker_; }
  const MetricUserConfig& Config() const { return cfg_; }
  bool SkipPrimary() const { return skip_primary_; }
  bool SkipSecondary() const { return skip_secondary_; }

 private:
  bool IsBonding() const;
  bool IsFastSwitching() const;
  bool IsRedundant() const;
  void Emit(std::vector<DisableOutput>& out, bool mandatory, int code, const std::string& reason);
  void PrimaryEvaluation(const DisableCheckState& st, std::vector<DisableOutput>& out);
  void SecondaryEvaluation(const DisableCheckState& st, std::vector<DisableOutput>& out);

  std::string mode_;
  std::string lower_;  // the mode's wording in log lines: "bonding", "fastSwitching", ...
  MetricUserConfig cfg_;
  AccModeChecker checker_;
  bool skip_primary_ = false;
  bool skip_secondary_ = false;
};

}  // namespace corvane::speedtest
