// The enable check: the master interface's direct probes against the enable thresholds of
// every acceleration mode that is registered, not enabled and old enough.
//
// EnableCheckCore is the decision logic without a task: samples, ticks and window resets go
// in with the service state they need, recommendations come out. Ages are measured on the
// monotonic time handed to each tick.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mpcore/speedtest/checker_events.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/observers.h"

namespace corvane::speedtest {

inline constexpr int kQuicWindow = 1;
inline constexpr int kPrimaryWindow = 2;

struct PhysicalChecker {
  double IQRAlpha = 0;
  PhysicalObserver MasterChecker;
  std::map<std::string, PhysicalObserver> OtherCheckers;

  struct Verdict {
    bool fired = false;
    int code = 0;
    std::string reason;
  };
  // The enable thresholds of a mode, read at every check.
  using EnableCfgFn = std::function<EnableAccConfig(std::string_view mode)>;

  Verdict CheckIfEnableAcc(int wnd_type, base::Time changed, std::string_view mode, base::Time now,
                           const EnableCfgFn& cfg);
  Verdict CheckQuicWndResult(std::string_view mode, base::Time changed, base::Time now,
                             const EnableCfgFn& cfg);
  Verdict CheckPrimaryWndResult(std::string_view mode, base::Time changed, base::Time now,
                                const EnableCfgFn& cfg);
  std::map<std::string, MsgSummaryStats> GetMetricSummary() const;
};

class EnableCheckCore {
 public:
  // `direct` is the "Direct" check settings (internal units), read once by the task.
  explicit EnableCheckCore(const MsgCheckConfig& direct,
                           PhysicalChecker::EnableCfgFn cfg = GetEnableAccConfig);

  void OnSample(const RTTStats& s, const std::string& master, base::WallTime now);
  void OnWindowReset();
  // `wnd_type` kQuicWindow or kPrimaryWindow; `modes` the snapshot of registered modes.
  std::vector<EnableAccEvent> OnTick(int wnd_type, const std::vector<AccModeSnapshot>& modes,
                                     const std::string& phy_events, base::Time now);

  PhysicalChecker& Checker() { return checker_; }
  const MsgCheckConfig& Config() const { return cfg_; }

 private:
  MsgCheckConfig cfg_;
  PhysicalChecker::EnableCfgFn enable_cfg_;
  PhysicalChecker checker_;
};

}  // namespace corvane::speedtest
