/*
 * Runs the life cycle of the metric service and turns interface and acceleration events into
 * checker resets and connection updates. Callers queue events without waiting; a single loop task
 * takes them one by one, first adjusting the shared state and signalling the checkers, then
 * updating the connections. Start launches a run; Stop cancels it, joins its tasks and then has
 * Reset prepare a new exit latch and context for the next Start. State shared between the loop,
 * the checker tasks and callers sits behind mu_, the checker pointers behind checkers_mu_. The
 * report loop stands outside this cycle and lasts as long as the object.
 */
#include "mpcore/speedtest/mp_metric_service.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/select.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/acc_notify_service.h"
#include "mpcore/speedtest/default_listen_udp.h"
#include "mpcore/speedtest/metric_config.h"

namespace corvane::speedtest {

namespace {

// Go's JSON writer escapes these; the interface table is read by the front end as Go wrote it.
std::string GoJsonEscapes(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      // U+2028 and U+2029 share their first two UTF-8 bytes, so the third one picks the escape.
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own increment steps past the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

MpMetricService::MpMetricService(ListenUDPCallBack listen, ReportVarnelCallBack report,
                                 std::string default_mode, std::string data_key,
                                 MetricServiceOptions opts)
    : clock_(opts.clock ? *opts.clock : base::SystemClock()),
      rules_(opts.rules ? *opts.rules : rule::ProcessRuleTables()),
      socks_timeout_(opts.socks_timeout),
      default_mode_(std::move(default_mode)),
      data_key_(std::move(data_key)),
      listen_udp_(std::move(listen)),
      report_(std::move(report)),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      exit_(std::make_shared<base::Latch>()),
      t2acc_checker_(clock_, *this) {
  LOG_INFO("[Metric] Init Config %v", GetMetricConfig());
  SetMetricStatusSink([](int code, const std::string& text) { NotifyMetricStatus(code, text); });
  // Spawned last, once all the members ReportLoop reads have been set up.
  report_task_ = base::Spawn("metric-report", [this] { ReportLoop(); });
}

// The order matters: Stop ends the checker tasks, which queue reports, before the queue closes.
// Closing report_stop_ frees a loop that has no callback, closing report_msg_ one that waits in
// Recv, and the join must finish before the members go.
MpMetricService::~MpMetricService() {
  Stop();
  report_stop_.Close();
  report_msg_.Close();
  report_task_.Join();
}

std::shared_ptr<MpMetricService> NewMpMetricService(ListenUDPCallBack listen,
                                                    ReportVarnelCallBack report,
                                                    std::string default_mode,
                                                    std::string data_key) {
  return std::make_shared<MpMetricService>(std::move(listen), std::move(report),
                                           std::move(default_mode), std::move(data_key));
}

// An invalid default mode leaves the service stopped with no more than a log line; callers can
// tell by IsStarted.
void MpMetricService::Start() {
  std::lock_guard<std::mutex> life(lifecycle_mu_);
  if (!IsModeValid(default_mode_)) {
    LOG_ERROR("[Metric] invalid default acc mode: %v", default_mode_);
    return;
  }
  std::shared_ptr<base::Latch> exit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A loop that has been launched but not yet marked running counts as running: two quick
    // starts must not launch two loops.
    if (isstart_ || running_) {
      LOG_WARN("[Metric] Service is running already!");
      return;
    }
    isstart_ = true;
    // The loop gets its own reference to this run's latch, because Reset later puts a new one in
    // exit_.
    exit = exit_;
  }
  loop_task_ = base::Spawn("metric-loop", [this, exit] { Loop(exit); });
}

// Ends the current run and returns once its tasks are joined. A second call finds isstart_ false
// and returns, so the destructor can call it whatever the state.
void MpMetricService::Stop() {
  std::lock_guard<std::mutex> life(lifecycle_mu_);
  LOG_INFO("[Metric] Obj %p Received Stop Service signal", this);
  base::ContextPtr ctx;
  std::shared_ptr<base::Latch> exit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The started state, not the running one: a stop right after a start ends that loop too.
    if (!isstart_) {
      LOG_WARN("[Metric] Obj %p Service is not running yet!", this);
      return;
    }
    running_ = false;
    isstart_ = false;
    // Copied so that the cancelling and joining below happen without mu_. The loop and the checker
    // tasks take that lock themselves, and joining them while holding it would deadlock.
    ctx = ctx_;
    exit = exit_;
  }
  LOG_INFO("[Metric] Obj %p Run Stop Service", this);
  conn_mgr_.ClearConn();
  ctx->Cancel();
  exit->Close();
  // The loop may be inside a SOCKS5 association; that is bounded by socks_timeout_.
  loop_task_.Join();
  // Joined after the loop, which calls AddAccMode and could otherwise still be registering modes
  // while the set is being joined.
  checker_tasks_.JoinAll();
  ReapConnRuns(true);
  // Comes last, when the loop and the checker tasks no longer use the state it clears.
  Reset();
}

// Clears what belongs to one run. The probe addresses, the best address and the checker pointers
// are not touched here and carry over to the next run.
void MpMetricService::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The old latch stays closed, so a loop given it would leave at its first pass. The cancelled
    // context is replaced below for the same reason.
    exit_ = std::make_shared<base::Latch>();
    master_if_name_.clear();
    slave_if_names_.clear();
    metric_phy_events_.clear();
    acc_modes_.clear();
    observers_.clear();
    ctx_ = base::Context::WithCancel(base::Context::Background());
  }
  // Called after mu_ is released, since the registry's lock may not be taken under it.
  conn_mgr_.Reopen();
}

// Still false while a new loop is registering its first modes; IsStarted covers that gap.
bool MpMetricService::IsRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool MpMetricService::IsStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return isstart_;
}

// Body of loop_task_. The modes are registered before running_ is set, and events queued in the
// meantime wait in their channels.
void MpMetricService::Loop(std::shared_ptr<base::Latch> exit) {
  LOG_INFO("[Metric] Obj %p Start Service", this);
  AddAccMode(default_mode_);
  AddAccMode(std::string(kModeNameDirect));
  AddAccMode(std::string(kModeNameT2Acc));
  UpdateAccMode("");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stop that came first has cleared isstart_; this run must not look alive then.
    if (isstart_) running_ = true;
  }
  base::Select sel(clock_);
  const int kExit = sel.Add(*exit);
  const int kPhy = sel.Add(phy_event_);
  const int kAcc = sel.Add(acc_event_);
  for (;;) {
    const int i = sel.Wait();
    // Once stopped, no event is taken, even when one was ready at the same time.
    if (i == kExit || i == base::Select::kNone || exit->IsClosed()) break;
    if (i == kPhy) {
      auto e = phy_event_.TryRecv();
      // Wait only says that the channel was ready. If nothing is there to take, the loop goes back
      // to waiting.
      if (!e) continue;
      LOG_INFO("[Metric] Obj %p Received phy event: %+v", this, *e);
      (void)PrePhyEvent(*e);
      // Follows PrePhyEvent whatever that did: it reports no error on any path, and a repeated
      // event for a known slave gets here too.
      UpdatePhyConn(*e);
    } else if (i == kAcc) {
      auto e = acc_event_.TryRecv();
      if (!e) continue;
      LOG_INFO("[Metric] Obj %p Received acc event: %+v", this, *e);
      // An event with an invalid mode is logged, reported with status code -1 and skipped before
      // any connection work; the loop itself goes on.
      if (base::Error err = PreAccEvent(*e)) {
        LOG_WARN("[Metric] Obj %p Received acc event: %+v invalid: %v", this, *e, err);
        NotifyStatus(-1, base::Sprintf("receive acc event:%+v err:%v", *e, err));
        continue;
      }
      UpdateAccConn(*e);
    }
  }
  LOG_INFO("[Metric] Obj %p Exit Service", this);
}

void MpMetricService::SignalReset(base::Chan<bool>& ch, const std::string& what,
                                  const std::string& name) {
  // Each reset channel holds one signal. A failed send means one is already waiting, and that one
  // still brings the reset, so several requests in a row merge into one.
  if (!ch.TrySend(true)) LOG_INFO("[Metric] %s signal %s failed", what, name);
}

// Holds mu_ throughout. DisableTaskOf takes checkers_mu_ inside it, which is the permitted order.
base::Error MpMetricService::PrePhyEvent(const MetricPhyEvent& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e.Status) {
    // Erasing a name that is not there does nothing, so a repeated down event changes neither
    // table.
    metric_phy_events_.erase(e.IfName);
    slave_if_names_.erase(e.IfName);
    if (e.IsMaster) master_if_name_.clear();
    LOG_INFO("[Metric] Current MasterIf:%s, SlaveIfs:%v, PhyEvents:%+v after delete",
             master_if_name_, slave_if_names_, metric_phy_events_);
    return {};
  }
  // A master coming up restarts the windows of the direct checker and of each mode checker that
  // exists. A slave coming up is only recorded.
  if (e.IsMaster) {
    const std::string what = base::Sprintf("PhyEvent:%+v", e);
    LOG_INFO("[Metric] PhyEvent:%+v signal resetPhyWindowChan", e);
    SignalReset(reset_phy_window_, what, "resetPhyWindowChan");
    // Without a checker to read it, the signal would sit in the channel and reset a later checker
    // for an event long past.
    if (DisableTaskOf(kModeNameBonding)) {
      SignalReset(reset_bonding_window_, what, "resetBondingWindowChan");
    }
    if (DisableTaskOf(kModeNameFastSwitching)) {
      SignalReset(reset_fast_switching_window_, what, "resetFastSwitchingWindowChan");
    }
    if (DisableTaskOf(kModeNameRedundant)) {
      SignalReset(reset_redundant_window_, what, "resetRedundantWindowChan");
    }
  } else {
    // A slave already listed keeps its first stored event. If en1 comes up twice with different
    // addresses, the table shows the first until a down event removes en1.
    if (slave_if_names_.count(e.IfName)) return {};
    slave_if_names_.insert(e.IfName);
  }
  metric_phy_events_[e.IfName] = e;
  LOG_INFO("[Metric] Current MasterIf:%s, SlaveIfs:%v, PhyEvents:%+v after add", master_if_name_,
           slave_if_names_, metric_phy_events_);
  return {};
}

base::Error MpMetricService::PreAccEvent(const MetricAccEvent& e) {
  const std::string name = AccModeValue2Name(e.Mode);
  if (!IsModeValid(name)) return base::Error::New(base::Sprintf("invalid mode %s", name));
  const std::string what = base::Sprintf("AccEvent:%+v", e);
  // An up event resets the window of its own mode; a valid mode outside these three gets no
  // signal. A down event instead signals both reset inputs of the direct checker.
  if (e.Status) {
    LOG_INFO("[Metric] AccEvent:%+v signal resetACCWindowChan", e);
    if (name == kModeNameBonding) {
      SignalReset(reset_bonding_window_, what, "resetBondingWindowChan");
    } else if (name == kModeNameRedundant) {
      SignalReset(reset_redundant_window_, what, "resetRedundantWindowChan");
    } else if (name == kModeNameFastSwitching) {
      SignalReset(reset_fast_switching_window_, what, "resetFastSwitchingWindowChan");
    }
  } else {
    LOG_INFO("[Metric] AccEvent:%+v signal resetPhyWindowChan and resetEnableCheckWndTimerChan", e);
    SignalReset(reset_phy_window_, what, "resetPhyWindowChan");
    SignalReset(reset_enable_timers_, what, "resetEnableCheckWndTimerChan");
  }
  // Done for up and down events alike, and before UpdateAccConn sees the event.
  AddAccMode(name);
  return {};
}

// Needs mu_ held. An observer already stored under this mode is replaced in the table, while tasks
// holding the old one keep it.
void MpMetricService::CreateObserverLocked(const std::string& mode) {
  observers_[mode] = std::make_shared<ConcreteObserver>(mode, 8);
  LOG_INFO("[Metric] Create observer for acc mode: %v", mode);
}

// Needs mu_ held and an observer made beforehand; without one it returns and no checker starts.
void MpMetricService::StartObserverLocked(const std::string& mode) {
  auto it = observers_.find(mode);
  if (it == observers_.end()) return;
  std::shared_ptr<Observer> obs = it->second;
  // The task captures the observer and context by value, so both outlive Reset, which empties
  // observers_ and replaces ctx_.
  base::ContextPtr ctx = ctx_;
  if (mode == kModeNameT2Acc) {
    checker_tasks_.Spawn("t2acc-checker", [this, obs, ctx] {
      {
        std::lock_guard<std::mutex> lock(checkers_mu_);
        // Nothing in this file sets it back, so the T2ACC summary stays readable after a stop.
        t2acc_ran_ = true;
      }
      t2acc_checker_.StartT2ACCModeChecker(*ctx, *obs);
    });
  } else if (mode == kModeNameDirect) {
    checker_tasks_.Spawn("direct-checker", [this, obs, ctx] {
      auto task = std::make_shared<EnableCheckTask>(
          clock_, *this, *this,
          EnableCheckTask::Inputs{&obs->Event(), &reset_phy_window_, &reset_enable_timers_},
          GetMsgCheckConfig(kModeNameDirect));
      {
        std::lock_guard<std::mutex> lock(checkers_mu_);
        // Published before Run so that summaries and dumps can reach a checker at work. The lock
        // covers just the assignment; held across Run, it would block those readers for the whole
        // run.
        direct_checker_ = task;
      }
      task->Run(*ctx);
    });
  } else if (mode == kModeNameBonding || mode == kModeNameFastSwitching ||
             mode == kModeNameRedundant) {
    // Points at the channel that PrePhyEvent and PreAccEvent signal for this mode, so a reset
    // reaches only the checker it is meant for.
    base::Chan<bool>* reset = mode == kModeNameBonding         ? &reset_bonding_window_
                              : mode == kModeNameFastSwitching ? &reset_fast_switching_window_
                                                               : &reset_redundant_window_;
    checker_tasks_.Spawn(mode + "-checker", [this, obs, ctx, mode, reset] {
      auto task = std::make_shared<DisableCheckTask>(clock_, *this, *this,
                                                     DisableCheckTask::Inputs{&obs->Event(), reset},
                                                     mode, GetUserConfig(mode));
      {
        std::lock_guard<std::mutex> lock(checkers_mu_);
        (mode == kModeNameBonding         ? bonding_checker_
         : mode == kModeNameFastSwitching ? fast_switching_checker_
                                          : redundant_checker_) = task;
      }
      task->Run(*ctx);
    });
  } else {
    LOG_ERROR("[Metric] invalid mode %s", mode);
  }
}

// Null for a name other than these three, and for a mode whose task has not run yet. The caller
// must not hold checkers_mu_, which is not recursive.
std::shared_ptr<DisableCheckTask> MpMetricService::DisableTaskOf(std::string_view mode) {
  std::lock_guard<std::mutex> lock(checkers_mu_);
  if (mode == kModeNameBonding) return bonding_checker_;
  if (mode == kModeNameFastSwitching) return fast_switching_checker_;
  if (mode == kModeNameRedundant) return redundant_checker_;
  return nullptr;
}

void MpMetricService::SentMetricPhyEvent(const MetricPhyEvent& e) {
  if (!phy_event_.TrySend(e)) LOG_WARN("[Metric] Send phy event %+v failed", e);
}

void MpMetricService::SentMetricAccEvent(const MetricAccEvent& e) {
  if (!acc_event_.TrySend(e)) {
    LOG_WARN(
        "[Metric] Send acc event {Mode:%d Status:%t NetworkType:%d EnableSocksProxy:%t "
        "SocksProxyServer:%s} failed",
        e.Mode, e.Status, e.NetworkType, e.EnableSocksProxy, e.SocksProxyServer);
  }
}

std::vector<std::shared_ptr<Observer>> MpMetricService::GetObservers() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Observer>> out;
  // Handing out shared pointers lets callers go through the observers without holding mu_.
  for (const auto& [name, o] : observers_) out.push_back(o);
  return out;
}

std::map<std::string, std::shared_ptr<Observer>> MpMetricService::GetObserverTable() {
  std::lock_guard<std::mutex> lock(mu_);
  return observers_;
}

std::set<std::string> MpMetricService::GetSlaveIfNames() {
  std::lock_guard<std::mutex> lock(mu_);
  return slave_if_names_;
}

std::map<std::string, MpMetricService::AccStatus> MpMetricService::GetAccModes() {
  std::lock_guard<std::mutex> lock(mu_);
  return acc_modes_;
}

std::string MpMetricService::MarshalMetricPhyEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  // Starting from an object makes an empty table print as {} and not as null. The ordered type
  // keeps fields in the order written below, and the interfaces follow the map, sorted by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, e] : metric_phy_events_) {
    nlohmann::ordered_json v;
    v["IsMaster"] = e.IsMaster;
    v["IfName"] = e.IfName;
    v["Status"] = e.Status;
    v["Ip"] = e.Ip;
    v["NetworkType"] = e.NetworkType;
    j[name] = std::move(v);
  }
  try {
    // Invalid UTF-8 becomes U+FFFD, as Go's writer does.
    return GoJsonEscapes(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    LOG_ERROR("[Metric] Marshal %+v err: %v", metric_phy_events_, std::string(ex.what()));
    // An empty string marks a failure, distinct from the {} of an empty table.
    return {};
  }
}

std::string MpMetricService::GetPhyIfNames() {
  std::lock_guard<std::mutex> lock(mu_);
  return base::Sprintf("Master:%s, Slaves:%v", master_if_name_, slave_if_names_);
}

// Queues one up event per registered mode, with just Mode and Status filled in; the service loop
// does the work later.
void MpMetricService::StartAccProbe() {
  UpdateAccMode("");
  // Walks a copy, so mu_ is free while the events are sent and the loop may change the modes
  // meanwhile.
  for (const auto& [name, st] : GetAccModes()) {
    MetricAccEvent e;
    e.Mode = AccModeName2Value(name);
    e.Status = true;
    SentMetricAccEvent(e);
  }
}

std::string MpMetricService::MasterIfName() {
  std::lock_guard<std::mutex> lock(mu_);
  return master_if_name_;
}

bool MpMetricService::ModeEnabled(std::string_view mode) {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses find because indexing would insert an unknown mode; such a mode simply reads as disabled.
  auto it = acc_modes_.find(std::string(mode));
  return it != acc_modes_.end() && it->second.isEnabled;
}

std::vector<AccModeSnapshot> MpMetricService::AccModes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AccModeSnapshot> out;
  // Passes on the monotonic time, from which windows are measured; the wall time is left out.
  for (const auto& [name, st] : acc_modes_) out.push_back({name, st.isEnabled, st.mono});
  return out;
}

void MpMetricService::NotifyStatus(int code, const std::string& text) {
  NotifyMetricStatus(code, text);
}

void MpMetricService::NotifyBestProbeAddr(const BestProbeAddrEvent& e) {
  NotifyMetricBestProbeAddr(e);
}

void MpMetricService::NotifyMetricOutput(const MetricOutput& o) {
  // The qualifier is needed: the bare name would find this member first and call itself without
  // end.
  speedtest::NotifyMetricOutput(o);
}

void MpMetricService::NotifyEnableAcc(const EnableAccEvent& e) { NotifyEnableAccEvent(e); }

void MpMetricService::NotifyDisableAcc(const DisableAccEvent& e) { NotifyDisableAccEvent(e); }

}  // namespace corvane::speedtest
