/*
 * Turns the samples of one path into loss and slowness counters, check windows and running totals.
 * HandleEvent feeds the windows; the getters reduce a window to its figures and empty it, so each
 * sample counts in one evaluation only and a second call sees just what came in between. Nothing
 * here locks.
 */
#include "mpcore/speedtest/observers.h"

namespace corvane::speedtest {

using base::Duration;

AccObserver NewAccObserver(const MsgCheckConfig& check, const DisableAccConfig& disable) {
  AccObserver o;
  o.CheckCfg = check;
  o.DisableAccCfg = disable;
  return o;
}

void AccObserver::HandleEvent(Duration rtt, bool lost, base::WallTime now) {
  PrimaryWndCheck.Push({now, rtt, lost});
  SecondaryWndCheck.Push({now, rtt, lost});
  UpdateMetricStats(TotalStats, rtt, CheckCfg.DetectTimeout, lost);
  if (lost) {
    ++LossCount;
  } else {
    LossCount = 0;
    // A lost probe leaves this count alone, while a reply within the limit resets it: slow, lost,
    // slow gives 2.
    OverMaxRTTCount = rtt > CheckCfg.MaxDetectRTT ? OverMaxRTTCount + 1 : 0;
  }
}

Duration AccObserver::GetPrimaryWndAvgRTT() {
  // With no new samples the last average stands, and the last reported window is kept too.
  if (PrimaryWndCheck.empty()) return PrimaryWndAvgRTT;
  PrimaryWndAvgRTT = CalcAvgRTT(PrimaryWndCheck);
  // Copied before the clear, so the report still holds the samples behind this average.
  ReportPrimaryWndData = PrimaryWndCheck;
  PrimaryWndCheck.Clear();
  return PrimaryWndAvgRTT;
}

MeanSdev AccObserver::GetSecondaryWndAvgRTT() {
  if (SecondaryWndCheck.empty()) return {SecondaryWndAvgRTT, SecondaryWndSdevRTT};
  MeanSdev r = CalcSdevRTT(SecondaryWndCheck);
  SecondaryWndAvgRTT = r.Mean;
  SecondaryWndSdevRTT = r.Sdev;
  SecondaryWndCheck.Clear();
  return r;
}

// The check settings and ReportPrimaryWndData survive the reset.
void AccObserver::ClearStats() {
  LossCount = 0;
  OverMaxRTTCount = 0;
  PrimaryWndAvgRTT = SecondaryWndAvgRTT = SecondaryWndSdevRTT = Duration();
  PrimaryWndCheck.Clear();
  SecondaryWndCheck.Clear();
  ClearTotalStats(TotalStats);
}

PhyObserver NewPhyObserver(const MsgCheckConfig& check) {
  PhyObserver o;
  o.CheckCfg = check;
  return o;
}

void PhyObserver::HandleEvent(Duration rtt, bool lost, base::WallTime now) {
  PrimaryWndCheck.Push({now, rtt, lost});
  SecondaryWndCheck.Push({now, rtt, lost});
  if (lost) {
    ++LossCount;
    RxCount = 0;
  } else {
    LossCount = 0;
    ++RxCount;
    OverMaxRTTCount = rtt > CheckCfg.MaxDetectRTT ? OverMaxRTTCount + 1 : 0;
  }
  UpdateMetricStats(TotalStats, rtt, CheckCfg.DetectTimeout, lost);
}

Duration PhyObserver::GetPrimaryWndAvgRTT() {
  // Unlike AccObserver, an empty window gives zero here rather than the previous average, and the
  // report becomes an empty window.
  PrimaryWndAvgRTT = PrimaryWndCheck.empty() ? Duration() : CalcAvgRTT(PrimaryWndCheck);
  ReportPrimaryWndData = PrimaryWndCheck;
  PrimaryWndCheck.Clear();
  return PrimaryWndAvgRTT;
}

MeanSdev PhyObserver::GetSecondaryWndAvgRTT() {
  MeanSdev r = CalcSdevRTT(SecondaryWndCheck);
  SecondaryWndAvgRTT = r.Mean;
  SecondaryWndSdevRTT = r.Sdev;
  SecondaryWndCheck.Clear();
  return r;
}

PhysicalObserver NewPhysicalObserver(const MsgCheckConfig& check) {
  PhysicalObserver o;
  o.CheckCfg = check;
  return o;
}

void PhysicalObserver::HandleEvent(Duration rtt, bool lost, base::WallTime now, bool master) {
  if (master) {
    QuicWndCheck.Push({now, rtt, lost});
    PrimaryWndCheck.Push({now, rtt, lost});
  }
  UpdateMetricStats(TotalStats, rtt, CheckCfg.DetectTimeout, lost);
}

}  // namespace corvane::speedtest
