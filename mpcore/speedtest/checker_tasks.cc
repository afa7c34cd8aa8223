/*
 * Runs the checker cores in event loops. Each loop waits in one select for cancellation, queued
 * input and, in the enable and disable checks, two tickers, and handles one input per wake-up.
 * Service state is read first, the core then works under the task's mutex, and its events go to
 * the sink after unlocking; the T2ACC loop only gathers statistics.
 */
#include "mpcore/speedtest/checker_tasks.h"

#include "base/log.h"
#include "base/select.h"
#include "base/ticker.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

void DeliverDisableOutput(CheckerSink& sink, const DisableOutput& o) {
  if (!sink.Report(o.ReportText)) {
    LOG_WARN("[Metric] Report varnel chan is full,drop msg: %s", o.ReportText);
  }
  // Runs whatever Report returned, so a full queue costs the text but not the recommendation.
  sink.NotifyDisableAcc(o.Event);
}

EnableCheckTask::EnableCheckTask(base::Clock& clock, CheckerServiceView& view, CheckerSink& sink,
                                 Inputs in, const MsgCheckConfig& direct)
    : clock_(clock), view_(view), sink_(sink), in_(in), core_(direct) {}

void EnableCheckTask::Run(base::Context& ctx) {
  LOG_INFO("[Metric] DirectModeChecker start");
  const MsgCheckConfig cfg = core_.Config();
  base::Ticker quic(clock_, cfg.QuicDetectTime);
  base::Ticker primary(clock_, cfg.PrimaryDetectTime);
  base::Select sel(clock_);
  const int kDone = sel.Add(ctx);
  const int kResetWindow = sel.Add(*in_.reset_window);
  const int kResetTimers = sel.Add(*in_.reset_timers);
  const int kQuic = sel.Add(quic);
  const int kPrimary = sel.Add(primary);
  const int kSample = sel.Add(*in_.samples);
  for (;;) {
    const int i = sel.Wait();
    if (i == kDone || i == base::Select::kNone) break;
    if (i == kResetWindow) {
      // A wake-up only says the queue was ready; an empty receive goes back to waiting, so the
      // core gets no reset without a signal.
      if (!in_.reset_window->TryRecv()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      core_.OnWindowReset();
    } else if (i == kResetTimers) {
      if (!in_.reset_timers->TryRecv()) continue;
      LOG_INFO("[Metric] DirectModeChecker rcv resetEnableCheckWndTimerChan");
      // Only the tick phase moves: core_ is not called, so samples already in the windows stay.
      quic.Reset(cfg.QuicDetectTime);
      primary.Reset(cfg.PrimaryDetectTime);
    } else if (i == kQuic || i == kPrimary) {
      base::Ticker& t = i == kQuic ? quic : primary;
      if (!t.Chan().TryRecv()) continue;
      // Both calls take the service lock, so they must come before mu_; under mu_ they could
      // deadlock with a thread that holds the service lock and waits in WithChecker.
      const std::string phy = view_.PhyEventsText();
      const std::vector<AccModeSnapshot> modes = view_.AccModes();
      std::vector<EnableAccEvent> out;
      {
        std::lock_guard<std::mutex> lock(mu_);
        out = core_.OnTick(i == kQuic ? kQuicWindow : kPrimaryWindow, modes, phy, clock_.Now());
      }
      for (const EnableAccEvent& e : out) sink_.NotifyEnableAcc(e);
    } else if (i == kSample) {
      auto s = in_.samples->TryRecv();
      if (!s) continue;
      const std::string master = view_.MasterIfName();
      std::lock_guard<std::mutex> lock(mu_);
      core_.OnSample(*s, master, clock_.WallNow());
    }
  }
  quic.Stop();
  primary.Stop();
  LOG_INFO("[Metric] DirectModeChecker exit");
}

// mode is copied into mode_ before it is moved into core_, because members are initialized in
// declaration order; declaring core_ ahead of mode_ would leave mode_ copying a moved-from string.
DisableCheckTask::DisableCheckTask(base::Clock& clock, CheckerServiceView& view, CheckerSink& sink,
                                   Inputs in, std::string mode, const MetricUserConfig& cfg)
    : clock_(clock), view_(view), sink_(sink), in_(in), mode_(mode), core_(std::move(mode), cfg) {}

void DisableCheckTask::Deliver(const std::vector<DisableOutput>& out) {
  for (const DisableOutput& o : out) DeliverDisableOutput(sink_, o);
}

void DisableCheckTask::Run(base::Context& ctx) {
  LOG_INFO("[Metric] %sModeChecker start", mode_);
  const MsgCheckConfig cfg = core_.Config().CheckCfg;
  base::Ticker primary(clock_, cfg.PrimaryDetectTime);
  base::Ticker secondary(clock_, cfg.SecondaryDetectTime);
  base::Select sel(clock_);
  const int kDone = sel.Add(ctx);
  const int kReset = sel.Add(*in_.reset_window);
  const int kPrimary = sel.Add(primary);
  const int kSecondary = sel.Add(secondary);
  const int kSample = sel.Add(*in_.samples);
  for (;;) {
    const int i = sel.Wait();
    if (i == kDone || i == base::Select::kNone) break;
    std::vector<DisableOutput> out;
    if (i == kReset) {
      if (!in_.reset_window->TryRecv()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      core_.OnWindowReset();
      continue;
    }
    if (i == kPrimary || i == kSecondary) {
      base::Ticker& t = i == kPrimary ? primary : secondary;
      if (!t.Chan().TryRecv()) continue;
      DisableCheckState st{view_.MasterIfName(), view_.ModeEnabled(mode_), GetIsEnhancedVersion()};
      std::lock_guard<std::mutex> lock(mu_);
      out = i == kPrimary ? core_.OnPrimaryTick(st) : core_.OnSecondaryTick(st);
    } else if (i == kSample) {
      auto s = in_.samples->TryRecv();
      if (!s) continue;
      // The enabled flag is fixed to false here, even for an enabled mode, so code reached from
      // OnSample cannot learn the real state from it; only ticks look it up.
      DisableCheckState st{view_.MasterIfName(), false, GetIsEnhancedVersion()};
      std::lock_guard<std::mutex> lock(mu_);
      // A sample can yield outputs without any tick: with the built-in Bonding settings, the
      // fourth loss in a row does so while the clock stands still.
      out = core_.OnSample(*s, st, clock_.WallNow());
    }
    Deliver(out);
  }
  primary.Stop();
  secondary.Stop();
  LOG_INFO("[Metric] %sModeChecker exit", mode_);
}

T2AccCheckTask::T2AccCheckTask(base::Clock& clock, CheckerServiceView& view)
    : clock_(clock), view_(view) {}

void T2AccCheckTask::StartT2ACCModeChecker(base::Context& ctx, Observer& observer) {
  LOG_INFO("[Metric] T2ACCModeChecker start");
  const MsgCheckConfig cfg = GetMsgCheckConfig(kModeNameT2Acc);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaced and configured under one lock, so WithChecker sees either the previous run's totals
    // or a fresh checker with its settings in place. Totals therefore stay readable after a run
    // ends, until the next one starts.
    checker_ = T2AccModeChecker{};
    checker_.Mode = std::string(kModeNameT2Acc);
    checker_.AccChecker.CheckCfg = cfg;
    checker_.MasterPhyChecker.CheckCfg = cfg;
  }
  // Samples queued before the run began are still taken and count in the fresh checker.
  base::Chan<RTTStats>& samples = observer.Event();
  base::Select sel(clock_);
  const int kDone = sel.Add(ctx);
  const int kSample = sel.Add(samples);
  for (;;) {
    const int i = sel.Wait();
    if (i == kDone || i == base::Select::kNone) break;
    if (i != kSample) continue;
    auto s = samples.TryRecv();
    if (!s) continue;
    LOG_DEBUG("[Metric] T2ACCModeChecker rcv event: %+v", *s);
    // Only the master's own samples count; the service lock is taken before the checker's.
    const std::string master = s->Mode == kModeNameDirect ? view_.MasterIfName() : std::string();
    std::lock_guard<std::mutex> lock(mu_);
    checker_.HandleEvent(*s, master);
  }
  LOG_INFO("[Metric] T2ACCModeChecker exit");
}

}  // namespace corvane::speedtest
