// The metric service: the probe connections of every interface and every switched-on
// acceleration mode, one checker task per registered mode, the acceleration-mode registry and
// the report loop.
//
// Tasks: the service loop (one per start: interface and acceleration events, one at a time,
// socket creation included), the report loop (one per service object), one checker task per
// registered mode, and the tasks of each probe connection.
//
// Lock order: the connection registry, then the service lock (mu_), then the rules engine or
// a checker's own mutex. The service lock is never held while the registry's lock is taken,
// and a checker task reads the service state before it locks its checker. The notifier only
// queues. Start and Stop are serialised with each other (lifecycle_mu_), never with the loop.
//
// A SOCKS5 association of a mode socket runs on the service loop; its dial and handshake are
// bounded (socks_timeout), so a stop waits at most that long for a relay that never answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/latch.h"
#include "base/task.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/speedtest/checker_events.h"
#include "mpcore/speedtest/checker_tasks.h"
#include "mpcore/speedtest/metric_server.h"

namespace corvane::speedtest {

struct MetricServiceOptions {
  base::Clock* clock = nullptr;       // the system clock when null
  rule::RuleTables* rules = nullptr;  // the process's rules engine when null
  base::Duration socks_timeout = base::Duration::Seconds(5);
};

class MpMetricService final : public MetricServer,
                              public ProbeConnService,
                              public CheckerServiceView,
                              public CheckerSink {
 public:
  struct AccStatus {
    bool isEnabled = false;
    base::Time mono;      // the checkers measure their windows from here
    base::WallTime wall;  // for the dump
  };

  MpMetricService(ListenUDPCallBack listen, ReportVarnelCallBack report, std::string default_mode,
                  std::string data_key, MetricServiceOptions opts = {});
  // Stops a running service and ends the report loop (which otherwise lives as long as the
  // object).
  ~MpMetricService() override;

  // MetricServer
  void AddAccMode(const std::string& mode) override;
  std::string DumpCheckerStats() override;
  std::string DumpProbeStats() override;
  std::string GetBestProbeAddr() override;
  ConnManager& GetConnMgr() override { return conn_mgr_; }
  std::string GetDefaultAccMode() override { return default_mode_; }
  std::map<std::string, ReportSummaryStats> GetMetricSummary(const std::string& mode) override;
  std::map<std::string, std::shared_ptr<Observer>> GetObserverTable() override;
  std::vector<std::string> GetProbeAddrs() override;
  std::string GetT2AccProbeAddr() override;
  bool IsRunning() override;
  bool IsStartT2AccProbe() override;
  void SentMetricAccEvent(const MetricAccEvent& e) override;
  void SentMetricPhyEvent(const MetricPhyEvent& e) override;
  void SetBestProbeAddr(const std::string& addr) override;
  void SetProbeAddrs(const std::vector<std::string>& addrs) override;
  void SetT2AccProbeAddr(const std::string& addr) override;
  void Start() override;
  void StartAccProbe() override;
  void Stop() override;
  void UpdateAccMode(const std::string& mode) override;

  std::set<std::string> GetSlaveIfNames();
  std::map<std::string, AccStatus> GetAccModes();
  std::string MarshalMetricPhyEvents();
  std::string GetPhyIfNames();
  bool GetAccModeStatus(const std::string& mode);
  std::optional<MessageStats> GetConnStats(const std::string& name);
  // True once Start has launched a loop that Stop has not ended yet.
  bool IsStarted();

  // ProbeConnService
  std::vector<std::shared_ptr<Observer>> GetObservers() override;
  void AddSystemRule(const std::string& mode, int port) override;
  void DeleteSystemRule(const std::string& mode, int port) override;
  void NotifyStatus(int code, const std::string& text) override;
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override;
  void NotifyMetricOutput(const MetricOutput& o) override;

  // CheckerServiceView
  std::string MasterIfName() override;
  bool ModeEnabled(std::string_view mode) override;
  std::vector<AccModeSnapshot> AccModes() override;
  std::string PhyEventsText() override { return MarshalMetricPhyEvents(); }

  // CheckerSink
  void NotifyEnableAcc(const EnableAccEvent& e) override;
  void NotifyDisableAcc(const DisableAccEvent& e) override;
  bool Report(const std::string& text) override;

 private:
  struct ConnRun {
    std::shared_ptr<Connection> conn;
    base::Task task;
  };

  void Loop(std::shared_ptr<base::Latch> exit);
  void ReportLoop();
  base::Error PrePhyEvent(const MetricPhyEvent& e);
  base::Error PreAccEvent(const MetricAccEvent& e);
  void SignalReset(base::Chan<bool>& ch, const std::string& what, const std::string& name);
  void Reset();
  void CreateObserverLocked(const std::string& mode);
  void StartObserverLocked(const std::string& mode);
  void SetEnableAccMode(const std::string& mode);
  void SetDisableAccMode(const std::string& mode);
  void SetAccModeLocked(const std::string& mode, bool on);
  void ClearAccModeStatsLocked(const std::string& mode);
  void UpdatePhyConn(const MetricPhyEvent& e);
  void UpdateAccConn(const MetricAccEvent& e);
  base::Result<std::unique_ptr<base::net::PacketConn>> CreateAccConn(const MetricAccEvent& e);
  base::Result<std::unique_ptr<base::net::PacketConn>> CreateAccProxyConn(const MetricAccEvent& e);
  base::Result<std::unique_ptr<base::net::PacketConn>> CreateAccNormalConn(const MetricAccEvent& e);
  void StartConn(std::unique_ptr<base::net::PacketConn> sock, const std::string& name, int if_type,
                 const std::string& mode, bool is_master);
  void ReapConnRuns(bool all);
  void CreateConnFailed(const std::string& text);
  void HandOverProbeSet();
  std::shared_ptr<DisableCheckTask> DisableTaskOf(std::string_view mode);
  std::string DumpProbeBlock(const std::string& name);

  base::Clock& clock_;
  rule::RuleTables& rules_;
  const base::Duration socks_timeout_;
  const std::string default_mode_;
  const std::string data_key_;
  const ListenUDPCallBack listen_udp_;
  const ReportVarnelCallBack report_;

  base::Chan<std::string> report_msg_{100};
  base::Chan<MetricAccEvent> acc_event_{8};
  base::Chan<MetricPhyEvent> phy_event_{8};
  base::Chan<bool> reset_phy_window_{1};
  base::Chan<bool> reset_enable_timers_{1};
  base::Chan<bool> reset_bonding_window_{1};
  base::Chan<bool> reset_fast_switching_window_{1};
  base::Chan<bool> reset_redundant_window_{1};
  ConnManager conn_mgr_;

  std::mutex lifecycle_mu_;  // serialises Start and Stop

  std::mutex mu_;  // the service lock: guards everything below up to checkers_mu_
  bool running_ = false;
  bool isstart_ = false;
  base::ContextPtr ctx_;
  std::shared_ptr<base::Latch> exit_;  // the exit signal of the current run
  std::vector<std::string> probe_addrs_;
  std::string t2_probe_addr_;
  bool is_t2acc_ = false;
  std::string global_best_probe_addr_;
  std::string master_if_name_;
  std::set<std::string> slave_if_names_;
  std::map<std::string, AccStatus> acc_modes_;
  std::map<std::string, MetricPhyEvent> metric_phy_events_;
  std::map<std::string, std::shared_ptr<Observer>> observers_;
  base::TaskSet checker_tasks_;  // of the current run; joined by Stop

  // Checkers are made by their tasks; they stay after a stop until the next run replaces them.
  std::mutex checkers_mu_;  // guards the four pointers; taken after mu_, never before
  std::shared_ptr<EnableCheckTask> direct_checker_;
  std::shared_ptr<DisableCheckTask> bonding_checker_;
  std::shared_ptr<DisableCheckTask> fast_switching_checker_;
  std::shared_ptr<DisableCheckTask> redundant_checker_;
  bool t2acc_ran_ = false;  // a T2ACC checker task has started once
  T2AccCheckTask t2acc_checker_;

  base::Task loop_task_;  // lifecycle_mu_

  std::mutex probe_set_mu_;  // one hand-over of the probe set to the rules engine at a time

  std::mutex runs_mu_;  // guards conn_runs_
  std::vector<ConnRun> conn_runs_;

  base::Latch report_stop_;
  base::Task report_task_;
};

template <class V>
void GoFields(V& v, const MpMetricService::AccStatus& s) {
  v.Field("isEnabled", s.isEnabled);
  v.Field("timestamp", Rfc3339Local(s.wall));
}

// The process's one service object, as start-up makes it.
std::shared_ptr<MpMetricService> NewMpMetricService(ListenUDPCallBack listen,
                                                    ReportVarnelCallBack report,
                                                    std::string default_mode, std::string data_key);

// True when `server` ("host:port") is on loopback, where sending the SOCKS5 credentials in
// clear reaches no one else.
bool SocksRelayOnLoopback(const std::string& server);

// The action of a probe socket's system rule: "Direct" 1, "Bonding" 2, "FastSwitching" 3,
// "Redundant" 4, any other name 0.
rule::NativeRuleAction TransformStringMode(std::string_view mode);

}  // namespace corvane::speedtest
