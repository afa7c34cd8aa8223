// Reports, summaries and dumps of MpMetricService.
#include "base/log.h"
#include "base/select.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/mp_metric_service.h"

namespace corvane::speedtest {

namespace {

// Length of one wait in ReportLoop when no report callback was given. Closing report_stop_ cuts it
// short, so the destructor need not sit it out.
constexpr base::Duration kNoReporterWait = base::Duration::Seconds(1);

// Converts each entry under its own name; an empty input gives an empty map, which is how
// GetMetricSummary answers when there is no checker to ask.
std::map<std::string, ReportSummaryStats> ConvertSummaries(
    const std::map<std::string, MsgSummaryStats>& in) {
  std::map<std::string, ReportSummaryStats> out;
  for (const auto& [name, s] : in) out[name] = ConvertSummaryStats(s);
  return out;
}

}  // namespace

// Queues the text and returns at once, so a checker task is not held up by a slow report callback.
// The queue holds 100 texts; when it is full the text is dropped and the result is false.
bool MpMetricService::Report(const std::string& text) { return report_msg_.TrySend(text); }

// Runs on report_task_ from the constructor to the destructor, across starts and stops. It is the
// one place that calls report_, one message at a time.
void MpMetricService::ReportLoop() {
  for (;;) {
    if (!report_) {
      base::Select wait(clock_);
      wait.Add(report_stop_);
      // Any result but a timeout means report_stop_ was closed. This branch does not receive from
      // report_msg_, so closing that queue alone would not end it.
      if (wait.WaitUntil(clock_.Now() + kNoReporterWait) != base::Select::kTimeout) return;
      continue;
    }
    std::optional<std::string> msg = report_msg_.Recv();
    if (!msg) return;  // closed only when the service object goes
    // The message has already been taken off the queue, so without a data key it is dropped here
    // and the queue keeps draining.
    if (data_key_.empty()) continue;
    // The sender itself says nothing of a failure; without this line it would go unseen.
    if (base::Error err = report_("", "", base::Sprintf("Datakey:%s %s", data_key_, *msg))) {
      LOG_DEBUG("[Metric] Report varnel msg failed: %v", err);
    }
  }
}

// Picks the checker by mode name. A name that matches none of the four tested modes falls to the
// direct checker. Where no checker has been made yet the map is empty; after a stop the old
// checkers are still there, so the last run can still be read.
std::map<std::string, ReportSummaryStats> MpMetricService::GetMetricSummary(
    const std::string& mode) {
  std::map<std::string, MsgSummaryStats> totals;
  if (mode == kModeNameT2Acc) {
    bool ran;
    {
      std::lock_guard<std::mutex> lock(checkers_mu_);
      ran = t2acc_ran_;
    }
    // t2acc_checker_ is a plain member and exists before it has run, so this flag stands in for
    // the null test the other modes use.
    if (ran) {
      totals = t2acc_checker_.WithChecker([](T2AccModeChecker& c) { return c.GetMetricSummary(); });
    }
  } else if (mode == kModeNameBonding || mode == kModeNameRedundant ||
             mode == kModeNameFastSwitching) {
    if (auto task = DisableTaskOf(mode)) {
      totals = task->WithChecker([](AccModeChecker& c) { return c.GetMetricSummary(); });
    }
  } else {
    std::shared_ptr<EnableCheckTask> direct;
    {
      std::lock_guard<std::mutex> lock(checkers_mu_);
      // Copying the pointer keeps the task alive should a new run replace it, and lets
      // checkers_mu_ go before the checker is read.
      direct = direct_checker_;
    }
    if (direct) {
      totals = direct->WithChecker([](PhysicalChecker& c) { return c.GetMetricSummary(); });
    }
  }
  return ConvertSummaries(totals);
}

std::optional<MessageStats> MpMetricService::GetConnStats(const std::string& name) {
  auto c = conn_mgr_.Get(name);
  // A failed lookup and a null connection both come back as nullopt, which DumpProbeBlock turns
  // into an empty string.
  if (!c.ok() || !*c) return std::nullopt;
  return (*c)->GetBestProbeStats();
}

std::string MpMetricService::DumpProbeBlock(const std::string& name) {
  std::optional<MessageStats> st = GetConnStats(name);
  if (!st) return {};
  return base::Sprintf("Summary: %+v\n", st->Total.Summary) +
         base::Sprintf("Median: %s\n\n", st->Total.MedianHeap->DumpStats());
}

std::string MpMetricService::DumpProbeStats() {
  std::string best, master;
  std::set<std::string> slaves;
  std::map<std::string, AccStatus> modes;
  {
    // The names are copied and mu_ released before DumpProbeBlock runs: that goes to conn_mgr_,
    // whose lock comes before mu_, and holding mu_ here could deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    best = global_best_probe_addr_;
    master = master_if_name_;
    slaves = slave_if_names_;
    modes = acc_modes_;
  }
  std::string out;
  if (!best.empty()) out += base::Sprintf("BestProbeAddr: %v\n", best);
  if (!master.empty()) out += DumpProbeBlock(master);
  for (const std::string& s : slaves) out += DumpProbeBlock(s);
  // Mode connections are looked up by mode name just as interface ones are by interface name. A
  // mode without a connection adds nothing to the text.
  for (const auto& [name, st] : modes) out += DumpProbeBlock(name);
  return out;
}

std::string MpMetricService::DumpCheckerStats() {
  bool running;
  std::vector<std::string> addrs;
  std::string master;
  std::set<std::string> slaves;
  std::map<std::string, AccStatus> modes;
  {
    // One hold of mu_ makes the header lines agree with each other. The checkers are read
    // afterwards, one by one, so their figures may be slightly newer.
    std::lock_guard<std::mutex> lock(mu_);
    running = running_;
    addrs = probe_addrs_;
    master = master_if_name_;
    slaves = slave_if_names_;
    modes = acc_modes_;
  }
  std::string out = base::Sprintf("Serving: %+v\n", running);
  out += base::Sprintf("DefaultAccMode: %v\n", default_mode_);
  out += base::Sprintf("ProbeAddrs: %+v\n", addrs);
  out += base::Sprintf("MasterIf: %s, SlaveIf: %+v\n", master, slaves);
  out += base::Sprintf("AccModes: %+v\n\n", modes);

  std::shared_ptr<EnableCheckTask> direct;
  {
    std::lock_guard<std::mutex> lock(checkers_mu_);
    direct = direct_checker_;
  }
  if (direct) {
    // The whole block is built inside the callback, so the checker is used only while WithChecker
    // grants access to it and no reference to it escapes.
    out += direct->WithChecker([](PhysicalChecker& c) {
      std::string s = base::Sprintf("%s:\n", kModeNameDirect);
      s += "\tMaster:{" + base::Sprintf("QuicWindow:%+v ", c.MasterChecker.QuicWndResult) +
           base::Sprintf("PrimaryWindow:%+v}\n", c.MasterChecker.PrimaryWndResult);
      for (const auto& [name, o] : c.OtherCheckers) {
        s += base::Sprintf("\t%s:{", name) + base::Sprintf("QuicWindow:%+v ", o.QuicWndResult) +
             base::Sprintf("PrimaryWindow:%+v}\n", o.PrimaryWndResult);
      }
      return s + "\n";
    });
  }
  // A null pointer means this mode's checker has not been made since the object was created; its
  // block is then left out. The same holds for the two modes below.
  if (auto r = DisableTaskOf(kModeNameRedundant)) {
    out += r->WithChecker([](AccModeChecker& c) {
      std::string s = base::Sprintf("%s:\n", kModeNameRedundant);
      s += "\tAcc:{" + base::Sprintf("PrimaryRTT:%v ", c.AccChecker.PrimaryWndAvgRTT) +
           base::Sprintf("SecondaryRTT:%v ", c.AccChecker.SecondaryWndAvgRTT) +
           base::Sprintf("Loss:%d ", c.AccChecker.LossCount) +
           base::Sprintf("MaxRTT:%d}\n", c.AccChecker.OverMaxRTTCount);
      s += "\tMaster:{" + base::Sprintf("PrimaryRTT:%v ", c.MasterPhyChecker.PrimaryWndAvgRTT) +
           base::Sprintf("SecondaryRTT:%v}\n", c.MasterPhyChecker.SecondaryWndAvgRTT);
      for (const auto& [name, o] : c.SlavePhyCheckers) {
        s += base::Sprintf("\t%s:{", name) + base::Sprintf("PrimaryRTT:%v ", o.PrimaryWndAvgRTT) +
             base::Sprintf("SecondaryRTT:%v}\n", o.SecondaryWndAvgRTT);
      }
      return s + "\n";
    });
  }
  if (auto f = DisableTaskOf(kModeNameFastSwitching)) {
    out += f->WithChecker([](AccModeChecker& c) {
      std::string s = base::Sprintf("%s:\n", kModeNameFastSwitching);
      s += "\tAcc:{" + base::Sprintf("PrimaryRTT:%v ", c.AccChecker.PrimaryWndAvgRTT) +
           base::Sprintf("Loss:%d}\n", c.AccChecker.LossCount);
      s += "\tMaster:{" + base::Sprintf("PrimaryRTT:%v}\n", c.MasterPhyChecker.PrimaryWndAvgRTT);
      for (const auto& [name, o] : c.SlavePhyCheckers) {
        s += base::Sprintf("\t%s:{", name) + base::Sprintf("PrimaryRTT:%v}\n", o.PrimaryWndAvgRTT);
      }
      return s + "\n";
    });
  }
  if (auto b = DisableTaskOf(kModeNameBonding)) {
    out += b->WithChecker([](AccModeChecker& c) {
      std::string s = base::Sprintf("%s:\n", kModeNameBonding);
      s += "\tAcc:{" + base::Sprintf("PrimaryRTT:%v}\n", c.AccChecker.PrimaryWndAvgRTT);
      for (const auto& [name, o] : c.SlavePhyCheckers) {
        s += base::Sprintf("\t%s:{", name) + base::Sprintf("PrimaryRTT:%v}\n", o.PrimaryWndAvgRTT);
      }
      return s + "\n";
    });
  }
  return out;
}

}  // namespace corvane::speedtest
