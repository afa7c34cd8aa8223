// The observers of one path's samples inside a checker. Each keeps its own copy of the check
// settings it was built with. Observers belong to the task of their checker; `now` is the
// wall-clock time at which that task handles the sample.
#pragma once

#include <optional>
#include <vector>

#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/probe_stats.h"

namespace corvane::speedtest {

// The samples of an acceleration mode's own probe connection, inside its mode checker.
struct AccObserver {
  MsgCheckConfig CheckCfg;
  DisableAccConfig DisableAccCfg;
  uint32_t LossCount = 0;
  uint32_t OverMaxRTTCount = 0;
  base::Duration PrimaryWndAvgRTT;
  base::Duration SecondaryWndAvgRTT;
  base::Duration SecondaryWndSdevRTT;
  RecordWindow PrimaryWndCheck;
  RecordWindow SecondaryWndCheck;
  MsgTotalStats TotalStats;
  // Never filled: null in the window data text; emptied: [].
  std::optional<RecordWindow> ReportPrimaryWndData;

  void HandleEvent(base::Duration rtt, bool lost, base::WallTime now);
  base::Duration GetPrimaryWndAvgRTT();
  MeanSdev GetSecondaryWndAvgRTT();
  void ClearStats();
};
AccObserver NewAccObserver(const MsgCheckConfig& check, const DisableAccConfig& disable);

// The "Direct" samples of one interface, inside a mode checker.
struct PhyObserver {
  MsgCheckConfig CheckCfg;
  uint32_t LossCount = 0;
  uint32_t RxCount = 0;
  uint32_t OverMaxRTTCount = 0;
  base::Duration PrimaryWndAvgRTT;
  base::Duration SecondaryWndAvgRTT;
  base::Duration SecondaryWndSdevRTT;
  RecordWindow PrimaryWndCheck;
  RecordWindow SecondaryWndCheck;
  MsgTotalStats TotalStats;
  std::optional<RecordWindow> ReportPrimaryWndData;

  void HandleEvent(base::Duration rtt, bool lost, base::WallTime now);
  base::Duration GetPrimaryWndAvgRTT();
  MeanSdev GetSecondaryWndAvgRTT();
};
PhyObserver NewPhyObserver(const MsgCheckConfig& check);

// The "Direct" samples of one interface, inside the enable check. Only the master's
// observer fills its windows; the others keep totals.
struct PhysicalObserver {
  MsgCheckConfig CheckCfg;
  PhyMetricParams QuicWndResult;
  PhyMetricParams PrimaryWndResult;
  RecordWindow QuicWndCheck;
  RecordWindow PrimaryWndCheck;
  MsgTotalStats TotalStats;

  void HandleEvent(base::Duration rtt, bool lost, base::WallTime now, bool master);
};
PhysicalObserver NewPhysicalObserver(const MsgCheckConfig& check);

// T2ACC probe samples through a mode, and those of the master interface.
struct T2AccObserver {
  MsgCheckConfig CheckCfg;
  MsgTotalStats TotalStats;
  void HandleEvent(base::Duration rtt, bool lost) {
    UpdateMetricStats(TotalStats, rtt, CheckCfg.DetectTimeout, lost);
  }
};
using T2PhyObserver = T2AccObserver;

}  // namespace corvane::speedtest
