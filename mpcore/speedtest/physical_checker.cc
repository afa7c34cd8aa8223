/*
 * Decides which acceleration modes to recommend for enabling, from the master interface's direct
 * probes. OnSample files each sample with the master's observer or with that of another interface;
 * OnTick then runs one window check per candidate mode and returns an event for each that fired.
 * The modes share the master's windows and stored results, so a check changes state that the next
 * one reads. There is no lock, so calls must not overlap.
 */
#include "mpcore/speedtest/physical_checker.h"

#include "base/log.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

using base::Duration;

PhysicalChecker::Verdict PhysicalChecker::CheckIfEnableAcc(int wnd_type, base::Time changed,
                                                           std::string_view mode, base::Time now,
                                                           const EnableCfgFn& cfg) {
  if (wnd_type == kQuicWindow) return CheckQuicWndResult(mode, changed, now, cfg);
  if (wnd_type == kPrimaryWindow) return CheckPrimaryWndResult(mode, changed, now, cfg);
  // An unknown window type never fires.
  return {};
}

PhysicalChecker::Verdict PhysicalChecker::CheckQuicWndResult(std::string_view mode,
                                                             base::Time changed, base::Time now,
                                                             const EnableCfgFn& cfg) {
  const EnableAccConfig e = cfg(mode);
  PhysicalObserver& o = MasterChecker;
  // A mode that changed too recently is not judged, and the window stays untouched for the others.
  // With a QuicDetectTime of 3 s, a change 2 s ago is skipped and one exactly 3 s ago is judged.
  if (now - changed < o.CheckCfg.QuicDetectTime) return {};
  // The first mode to get this far in a tick reduces the window and empties it; later modes find
  // it empty and compare the same stored result with their own thresholds. Without the stored
  // result only the first mode would be judged on the samples.
  if (!o.QuicWndCheck.empty()) {
    o.QuicWndResult = CalcPhyMetricParams(o.QuicWndCheck, o.CheckCfg.DetectTimeout);
    o.QuicWndCheck.Clear();
  }
  const PhyMetricParams& r = o.QuicWndResult;
  if (!e.DisableQuicWndDetect && r.AvgRTT > e.QuicRTT) {
    return {true, 1, base::Sprintf("RTT %v over %v in quic window", r.AvgRTT, e.QuicRTT)};
  }
  return {};
}

PhysicalChecker::Verdict PhysicalChecker::CheckPrimaryWndResult(std::string_view mode,
                                                                base::Time changed, base::Time now,
                                                                const EnableCfgFn& cfg) {
  const EnableAccConfig e = cfg(mode);
  PhysicalObserver& o = MasterChecker;
  // Same scheme as the quic check, but on a separate window and result, so neither check uses up
  // the other's samples.
  if (now - changed < o.CheckCfg.PrimaryDetectTime) return {};
  if (!o.PrimaryWndCheck.empty()) {
    o.PrimaryWndResult = CalcPhyMetricParams(o.PrimaryWndCheck, o.CheckCfg.DetectTimeout);
    o.PrimaryWndCheck.Clear();
  }
  const PhyMetricParams& r = o.PrimaryWndResult;
  // The first threshold exceeded decides the code, in the order RTT, loss, jitter: a window over
  // both its loss and jitter limits reports only code 2. A value equal to its limit does not fire.
  if (!e.DisableAvgRTTDetect && r.AvgRTT > e.AvgRTT) {
    return {true, 1, base::Sprintf("RTT %v over %v in primary window", r.AvgRTT, e.AvgRTT)};
  }
  if (!e.DisableLossDetect && r.LossRate > e.LossRate) {
    return {true, 2, base::Sprintf("Loss %v over %v in primary window", r.LossRate, e.LossRate)};
  }
  if (!e.DisableJitterDetect && r.JitterRTT > e.JitterRTT) {
    return {true, 3,
            base::Sprintf("Jitter %v over %v in primary window", r.JitterRTT, e.JitterRTT)};
  }
  return {};
}

std::map<std::string, MsgSummaryStats> PhysicalChecker::GetMetricSummary() const {
  std::map<std::string, MsgSummaryStats> m;
  for (const auto& [name, o] : OtherCheckers) m[name] = o.TotalStats.Summary;
  // Written last, so it wins over an interface that happens to have this name.
  m["master"] = MasterChecker.TotalStats.Summary;
  return m;
}

EnableCheckCore::EnableCheckCore(const MsgCheckConfig& direct, PhysicalChecker::EnableCfgFn cfg)
    : cfg_(direct), enable_cfg_(std::move(cfg)) {
  // The settings are also kept in cfg_, since OnSample builds further observers from them later.
  checker_.IQRAlpha = direct.IQRAlpha;
  checker_.MasterChecker = NewPhysicalObserver(direct);
}

void EnableCheckCore::OnSample(const RTTStats& s, const std::string& master, base::WallTime now) {
  LOG_DEBUG("[Metric] DirectModeChecker rcv event: %+v", s);
  if (s.Mode != kModeNameDirect) {
    LOG_ERROR("[Metric] DirectModeChecker rcv invalid event: %+v", s);
    return;
  }
  // The master is matched by name on each call, so when it changes, the same MasterChecker carries
  // on with the new interface's samples.
  if (s.Name == master) {
    checker_.MasterChecker.HandleEvent(s.RTT, s.Lost, now, true);
    return;
  }
  auto it = checker_.OtherCheckers.find(s.Name);
  if (it == checker_.OtherCheckers.end()) {
    // Observers of other interfaces are created on their first sample.
    it = checker_.OtherCheckers.emplace(s.Name, NewPhysicalObserver(cfg_)).first;
  }
  it->second.HandleEvent(s.RTT, s.Lost, now, false);
}

void EnableCheckCore::OnWindowReset() {
  LOG_INFO("[Metric] DirectModeChecker rcv resetPhyWindowChan");
  // Only the collected samples go; the stored results and the totals stay.
  checker_.MasterChecker.QuicWndCheck.Clear();
  checker_.MasterChecker.PrimaryWndCheck.Clear();
}

std::vector<EnableAccEvent> EnableCheckCore::OnTick(int wnd_type,
                                                    const std::vector<AccModeSnapshot>& modes,
                                                    const std::string& phy_events, base::Time now) {
  LOG_DEBUG(wnd_type == kQuicWindow ? "[Metric] DirectModeChecker check QuicWnd"
                                    : "[Metric] DirectModeChecker check PrimaryWnd");
  std::vector<EnableAccEvent> out;
  for (const AccModeSnapshot& m : modes) {
    if (m.Enabled) continue;
    if (m.Name != kModeNameBonding && m.Name != kModeNameRedundant &&
        m.Name != kModeNameFastSwitching) {
      continue;
    }
    PhysicalChecker::Verdict v =
        checker_.CheckIfEnableAcc(wnd_type, m.Changed, m.Name, now, enable_cfg_);
    if (!v.fired) continue;
    LOG_WARN("[Metric] Notify Enable %s, Code:%d Reason:%s, MetricEvent:%s", m.Name, v.code,
             v.reason, phy_events);
    out.push_back({AccModeName2Value(m.Name), false, v.code, v.reason, phy_events});
  }
  return out;
}

}  // namespace corvane::speedtest
