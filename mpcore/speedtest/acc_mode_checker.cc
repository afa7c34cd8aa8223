/*
 * Judges from round-trip samples whether an accelerated path does badly enough against the
 * physical links to recommend disabling it. Samples feed per-path observers; OnSample checks loss
 * and abnormal RTT counts at once, while the primary and secondary ticks compare averages over a
 * window. Whatever fires goes through Emit into the returned vector, and acting on it is left to
 * the caller. A window reset makes the next tick of each kind pass without a check. Nothing is
 * locked here, so calls on one core must not overlap.
 */
#include "mpcore/speedtest/acc_mode_checker.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

using base::Duration;

namespace {

// A JSON string as the front end's tools write it: <, >, & and the two line separators
// escaped, invalid UTF-8 replaced.
std::string AccCheckerJsonString(const std::string& s) {
  // Without the replace handler, dump() throws on invalid UTF-8.
  std::string q = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (q.compare(i, 3, "\xE2\x80\xA8") == 0) {
      // The separator is three bytes long: this step of 2 and the loop's own ++i pass over all of
      // them.
      out += "\\u2028", i += 2;
    } else if (q.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029", i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string AccCheckerWindowText(const std::optional<RecordWindow>& w) {
  return w ? WindowDataJson(*w) : std::string("null");
}

// The product is cut toward zero to whole nanoseconds: 3 ns times 1.5 gives 4 ns.
Duration TruncTimes(Duration d, double factor) {
  return Duration::Nanoseconds(static_cast<int64_t>(static_cast<double>(d.Nanos()) * factor));
}

}  // namespace

// Restarts the counts and both windows of the accelerated and master paths. Slave windows, the
// running totals and the primary data kept for reports are left alone.
void AccModeChecker::ResetCheckWindow() {
  AccChecker.LossCount = 0;
  AccChecker.OverMaxRTTCount = 0;
  MasterPhyChecker.LossCount = 0;
  MasterPhyChecker.RxCount = 0;
  MasterPhyChecker.OverMaxRTTCount = 0;
  AccChecker.PrimaryWndCheck.Clear();
  AccChecker.SecondaryWndCheck.Clear();
  MasterPhyChecker.PrimaryWndCheck.Clear();
  MasterPhyChecker.SecondaryWndCheck.Clear();
}

void AccModeChecker::ResetSlavePhyCheckPrimaryWindow() {
  for (auto& [name, o] : SlavePhyCheckers) {
    // Copied before the clear, because ReportCheckWindowRTT reads this copy and not the live
    // window.
    o.ReportPrimaryWndData = o.PrimaryWndCheck;
    o.PrimaryWndCheck.Clear();
  }
}

void AccModeChecker::ResetSlavePhyCheckSecondaryWindow() {
  for (auto& [name, o] : SlavePhyCheckers) o.SecondaryWndCheck.Clear();
}

// Collecting into a map first gives the byte order. The master and mode entries are stored after
// the slaves, so they win over a slave of the same name.
std::string AccModeChecker::ReportCheckWindowRTT() const {
  std::map<std::string, std::string> members;
  for (const auto& [name, o] : SlavePhyCheckers) {
    members[name] = AccCheckerWindowText(o.ReportPrimaryWndData);
  }
  members["master"] = AccCheckerWindowText(MasterPhyChecker.ReportPrimaryWndData);
  members[Mode] = AccCheckerWindowText(AccChecker.ReportPrimaryWndData);
  std::string out = "{";
  for (const auto& [name, text] : members) {
    // Before the first member the text is just the opening brace, so the comma goes in from the
    // second member on.
    if (out.size() > 1) out += ',';
    out += AccCheckerJsonString(name) + ":" + text;
  }
  return out + "}";
}

// For the master this zeroes the loss and RTT counts and the totals, but keeps RxCount and both
// windows; for slaves it clears the totals alone.
void AccModeChecker::ClearStats() {
  AccChecker.ClearStats();
  MasterPhyChecker.LossCount = 0;
  MasterPhyChecker.OverMaxRTTCount = 0;
  ClearTotalStats(MasterPhyChecker.TotalStats);
  for (auto& [name, o] : SlavePhyCheckers) ClearTotalStats(o.TotalStats);
}

std::map<std::string, MsgSummaryStats> AccModeChecker::GetMetricSummary() const {
  std::map<std::string, MsgSummaryStats> m;
  for (const auto& [name, o] : SlavePhyCheckers) m[name] = o.TotalStats.Summary;
  m["master"] = MasterPhyChecker.TotalStats.Summary;
  m[Mode] = AccChecker.TotalStats.Summary;
  return m;
}

AccModeChecker::Verdict AccModeChecker::CheckLossDetect() const {
  const uint32_t limit = AccChecker.DisableAccCfg.LossCount;
  // The master must have received enough samples too, so that a network that is down altogether is
  // not blamed on the acceleration. With a limit of 5, 5 losses fire at an RxCount of 5 but not at
  // 4.
  if (AccChecker.LossCount >= limit && MasterPhyChecker.RxCount >= limit) {
    return {true, -6, base::Sprintf("Continuous Packet Loss %d", AccChecker.LossCount)};
  }
  return {};
}

AccModeChecker::Verdict AccModeChecker::CheckMaxRTTDetect() const {
  const uint32_t limit = AccChecker.DisableAccCfg.MaxRTTCount;
  // The master has to stay at least two below the limit. With a limit of 5, 5 abnormal samples
  // fire while the master has 3 or fewer; at 4 both paths count as slow and nothing fires.
  if (AccChecker.OverMaxRTTCount >= limit &&
      MasterPhyChecker.OverMaxRTTCount < static_cast<uint32_t>(limit - 1)) {
    return {true, -7, base::Sprintf("Continuous Abnormal RTT %d", AccChecker.OverMaxRTTCount)};
  }
  return {};
}

bool AccModeChecker::IfSlavePhyCheckAllLoss() const {
  // With no slave known the loop would prove nothing and still end in true.
  if (SlavePhyCheckers.empty()) return false;
  for (const auto& [name, o] : SlavePhyCheckers) {
    // One slave that is not fully lost settles the answer.
    if (CalcLossRate(o.PrimaryWndCheck, AccChecker.CheckCfg.DetectTimeout) < 1) return false;
  }
  return true;
}

void T2AccModeChecker::ClearStats() {
  ClearTotalStats(AccChecker.TotalStats);
  ClearTotalStats(MasterPhyChecker.TotalStats);
}

std::map<std::string, MsgSummaryStats> T2AccModeChecker::GetMetricSummary() const {
  return {{"T2ACC", AccChecker.TotalStats.Summary},
          {"master", MasterPhyChecker.TotalStats.Summary}};
}

bool T2AccModeChecker::HandleEvent(const RTTStats& s, const std::string& master) {
  if (s.Mode == kModeNameDirect) {
    // A direct sample of another interface is dropped but still returns true, since its mode is
    // one this checker takes.
    if (s.Name == master) MasterPhyChecker.HandleEvent(s.RTT, s.Lost);
    return true;
  }
  if (s.Mode == kModeNameBonding || s.Mode == kModeNameRedundant ||
      s.Mode == kModeNameFastSwitching) {
    // The three modes share one observer, so T2ACC statistics do not tell them apart.
    AccChecker.HandleEvent(s.RTT, s.Lost);
    return true;
  }
  LOG_ERROR("[Metric] T2ACCModeChecker rcv invalid event: %+v", s);
  return false;
}

DisableCheckCore::DisableCheckCore(std::string mode, const MetricUserConfig& cfg)
    : mode_(std::move(mode)), cfg_(cfg) {
  lower_ = mode_;
  // Setting bit 0x20 lowers an ASCII capital: 'B' (0x42) becomes 'b' (0x62). The empty check keeps
  // the index valid.
  if (!lower_.empty()) lower_[0] = static_cast<char>(lower_[0] | 0x20);
  checker_.Mode = mode_;
  checker_.AccChecker = NewAccObserver(cfg.CheckCfg, cfg.DisableAcc);
  checker_.MasterPhyChecker = NewPhyObserver(cfg.CheckCfg);
}

bool DisableCheckCore::IsBonding() const { return mode_ == kModeNameBonding; }
bool DisableCheckCore::IsFastSwitching() const { return mode_ == kModeNameFastSwitching; }
bool DisableCheckCore::IsRedundant() const { return mode_ == kModeNameRedundant; }

void DisableCheckCore::Emit(std::vector<DisableOutput>& out, bool mandatory, int code,
                            const std::string& reason) {
  LOG_WARN("[Metric] Notify Disable %s, Reason: %s", mode_, reason);
  DisableOutput o;
  // The checks with codes -6 to -9 attach the window data of each path to the report; code 2 sends
  // the reason alone. The event carries the bare reason in both cases.
  o.ReportText =
      code < 0 ? base::Sprintf("Reason:%s RTT Data:%s", reason, checker_.ReportCheckWindowRTT())
               : reason;
  o.Event = {AccModeName2Value(mode_), mandatory, code, reason};
  out.push_back(std::move(o));
}

std::vector<DisableOutput> DisableCheckCore::OnSample(const RTTStats& s,
                                                      const DisableCheckState& st,
                                                      base::WallTime now) {
  std::vector<DisableOutput> out;
  LOG_DEBUG("[Metric] %sModeChecker rcv event: %+v", mode_, s);
  if (s.Mode == kModeNameDirect) {
    if (s.Name == st.Master) {
      checker_.MasterPhyChecker.HandleEvent(s.RTT, s.Lost, now);
    } else {
      // A slave's observer is created with its first sample. Which observer a sample reaches
      // depends on who is master at that moment.
      auto it = checker_.SlavePhyCheckers.find(s.Name);
      if (it == checker_.SlavePhyCheckers.end()) {
        it = checker_.SlavePhyCheckers.emplace(s.Name, NewPhyObserver(cfg_.CheckCfg)).first;
      }
      it->second.HandleEvent(s.RTT, s.Lost, now);
    }
    return out;
  }
  if (s.Mode != mode_) {
    LOG_ERROR("[Metric] %sModeChecker rcv invalid event: %+v", mode_, s);
    return out;
  }
  checker_.AccChecker.HandleEvent(s.RTT, s.Lost, now);
  const DisableAccConfig& d = cfg_.DisableAcc;
  // When enhanced, the configuration switches both checks. Otherwise the loss check always runs
  // and the RTT check runs for Redundant alone.
  const bool loss_on = st.Enhanced ? d.EnableLossDetect : true;
  const bool rtt_on = st.Enhanced ? d.EnableMaxRTTDetect : IsRedundant();
  AccModeChecker::Verdict v;
  if (loss_on) v = checker_.CheckLossDetect();
  // Loss comes first and suppresses the RTT check, so one sample yields at most one
  // recommendation.
  if (!v.fired && rtt_on) v = checker_.CheckMaxRTTDetect();
  if (v.fired) Emit(out, true, v.code, v.reason);
  return out;
}

void DisableCheckCore::OnWindowReset() {
  LOG_INFO("[Metric] %sModeChecker rcv reset%sWindowChan", mode_, mode_);
  checker_.ResetCheckWindow();
  // The next tick may come soon after the reset and would judge a barely filled window, so one
  // tick of each kind is dropped.
  skip_primary_ = skip_secondary_ = true;
}

std::vector<DisableOutput> DisableCheckCore::OnPrimaryTick(const DisableCheckState& st) {
  std::vector<DisableOutput> out;
  LOG_DEBUG("[Metric] %sModeChecker check PrimaryWnd", mode_);
  // Tested before the service state, so the skip is used up by the next tick even while the mode
  // is disabled.
  if (skip_primary_) {
    skip_primary_ = false;
    return out;
  }
  // Returning here also skips the clearing of the slave windows that an evaluation does.
  if (st.Master.empty() || !st.Enabled) return out;
  PrimaryEvaluation(st, out);
  return out;
}

std::vector<DisableOutput> DisableCheckCore::OnSecondaryTick(const DisableCheckState& st) {
  std::vector<DisableOutput> out;
  LOG_DEBUG("[Metric] %sModeChecker check SecondaryWnd", mode_);
  if (skip_secondary_) {
    skip_secondary_ = false;
    return out;
  }
  if (st.Master.empty() || !st.Enabled) return out;
  SecondaryEvaluation(st, out);
  return out;
}

void DisableCheckCore::PrimaryEvaluation(const DisableCheckState& st,
                                         std::vector<DisableOutput>& out) {
  const DisableAccConfig& d = cfg_.DisableAcc;
  const Duration window = cfg_.CheckCfg.PrimaryDetectTime;
  const Duration acc = checker_.AccChecker.GetPrimaryWndAvgRTT();
  const Duration master = checker_.MasterPhyChecker.GetPrimaryWndAvgRTT();
  if (IsFastSwitching()) {
    LOG_INFO("[Metric]  %s PrimaryWnd Acc RTT %v Master RTT %v in %v", lower_, acc, master, window);
  }
  // FastSwitching checks the slaves by default and obeys the switch when enhanced; the other modes
  // need both enhanced and the switch.
  const bool slave_on = IsFastSwitching() ? (!st.Enhanced || d.EnableSlaveLossDetect)
                                          : (st.Enhanced && d.EnableSlaveLossDetect);
  // Reads the live slave windows, so it has to run before either reset below empties them.
  if (slave_on && checker_.IfSlavePhyCheckAllLoss()) {
    checker_.ResetSlavePhyCheckPrimaryWindow();
    Emit(out, false, 2, "All Slave Phy link Lossrate overThreshold");
    return;
  }
  checker_.ResetSlavePhyCheckPrimaryWindow();
  if (!IsFastSwitching()) {
    LOG_INFO("[Metric]  %s PrimaryWnd Acc RTT %v Master RTT %v in %v", lower_, acc, master, window);
  }
  const Duration base = IsFastSwitching() ? TruncTimes(master, d.ToleranceRate) : master;
  // Without a master average there is nothing to compare with. FastSwitching tests the scaled
  // value, which is also zero when the tolerance rate is zero.
  if (base.IsZero()) return;
  const bool avg_on = st.Enhanced && d.EnablePrimaryAvgRTTDetect;
  // The absolute limit is tried before the relative one and ends the tick, so a slow path is
  // reported once.
  if (avg_on && acc > d.AvgRTT) {
    Emit(out, true, -9,
         base::Sprintf("Acc RTT %v over %v in %v, Master RTT %v", acc, d.AvgRTT, window, master));
    return;
  }
  const bool rel_on = IsBonding() ? (st.Enhanced && d.EnablePrimaryDetect)
                                  : (!st.Enhanced || d.EnablePrimaryDetect);
  // Both bounds must be passed. With a master average of 40 ms, a rate of 1.5 and a MinAvgRTT of
  // 100 ms, 70 ms exceeds the scaled 60 ms but stays silent, while 110 ms fires.
  if (rel_on && acc > d.MinAvgRTT && acc > TruncTimes(master, d.ToleranceRate)) {
    const char* format = IsFastSwitching() ? "Acc RTT %v over Master %v * %v in %v"
                                           : "Acc RTT %v over Master RTT %v * %v in %v";
    Emit(out, true, -8, base::Sprintf(format, acc, master, d.ToleranceRate, window));
  }
}

void DisableCheckCore::SecondaryEvaluation(const DisableCheckState& st,
                                           std::vector<DisableOutput>& out) {
  const DisableAccConfig& d = cfg_.DisableAcc;
  const Duration window = cfg_.CheckCfg.SecondaryDetectTime;
  const MeanSdev acc = checker_.AccChecker.GetSecondaryWndAvgRTT();
  PhyObserver& m = checker_.MasterPhyChecker;
  // The mean and deviation must be taken before the window is cleared three lines down.
  const MeanSdev master = CalcSdevRTT(m.SecondaryWndCheck);
  m.SecondaryWndAvgRTT = master.Mean;
  m.SecondaryWndSdevRTT = master.Sdev;
  m.SecondaryWndCheck.Clear();
  // Slave secondary windows are not evaluated here, just emptied so that they do not pile up
  // across ticks.
  checker_.ResetSlavePhyCheckSecondaryWindow();
  LOG_INFO("[Metric] %s SecondWnd Acc RTT %v %v Master RTT %v %v in %v", lower_, acc.Mean, acc.Sdev,
           master.Mean, master.Sdev, window);
  // Also keeps the master's ratio below from dividing by zero.
  if (master.Mean.IsZero()) return;
  const bool on = IsBonding() ? (st.Enhanced && d.EnableSecondaryDetect)
                              : (!st.Enhanced || d.EnableSecondaryDetect);
  // A stored rate of 0 (the built-in entries) means the fallback's rate.
  const double tolerance = EffectiveSecondaryToleranceRate(d);
  const double jitter = EffectiveSecondaryJitterRate(d);
  // An accelerated mean of zero gives NaN or infinity here, not a trap; the comparison of means
  // below then fails, given a tolerance of zero or more.
  const double acc_rel =
      static_cast<double>(acc.Sdev.Nanos()) / static_cast<double>(acc.Mean.Nanos());
  const double master_rel =
      static_cast<double>(master.Sdev.Nanos()) / static_cast<double>(master.Mean.Nanos());
  // The path must be both slower and relatively more unsteady. Take a master of 50 ms with
  // deviation 5 ms (ratio 0.1), tolerance 1.2 and jitter rate 2: the bounds are 60 ms and 0.2. An
  // accelerated 80 ms with deviation 20 ms (0.25) fires, with 10 ms (0.125) it does not.
  if (on && acc.Mean > TruncTimes(master.Mean, tolerance) && acc_rel > master_rel * jitter) {
    Emit(out, false, 2,
         base::Sprintf("Acc RTT %v over Master %v * %v in %v", acc.Mean, master.Mean, tolerance,
                       window));
    return;
  }
  if (IsFastSwitching()) {
    LOG_INFO(
        "[Metric] ACC Second Check FastSwitching %s: Acc RTT %v Master %v, Acc SdevRTT %v "
        "Master %v",
        "FastSwitching", acc.Mean, master.Mean, acc.Sdev, master.Sdev);
  }
}

}  // namespace corvane::speedtest
