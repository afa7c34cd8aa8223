// The acceleration-mode registry, the probe sockets of interfaces and modes, their system
// rules and the probe addresses of MpMetricService.
#include <algorithm>

#include "base/log.h"
#include "mpcore/socks5/client.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/mp_metric_service.h"
#include "mpcore/speedtest/probe_addr.h"

namespace corvane::speedtest {

namespace {

// Tries on a system-chosen port after the mode's own port has failed, so at most four binds in
// all.
constexpr int kBindRetries = 3;

base::net::UDPAddr AnyIPv4(int port) {
  base::net::UDPAddr a;
  a.ip = base::net::IP::V4(0, 0, 0, 0);
  a.port = static_cast<uint16_t>(port);
  return a;
}

}  // namespace

bool SocksRelayOnLoopback(const std::string& server) {
  std::string host, port;
  // SplitHostPort returns an error when it fails, so a true result here means the text has no
  // usable host and port.
  if (base::net::SplitHostPort(server, host, port)) return false;
  // Accepted by name, without a lookup. Any other host name fails the parse below and counts as
  // not on loopback.
  if (host == "localhost") return true;
  auto ip = base::net::IP::Parse(host);
  return ip && ip->IsLoopback();
}

rule::NativeRuleAction TransformStringMode(std::string_view mode) {
  if (mode == kModeNameDirect) return rule::NativeRuleAction::kDirect;
  if (mode == kModeNameBonding) return rule::NativeRuleAction::kBonding;
  if (mode == kModeNameFastSwitching) return rule::NativeRuleAction::kFastSwitching;
  if (mode == kModeNameRedundant) return rule::NativeRuleAction::kRedundant;
  // Catches each name not listed above, "T2ACC" and "Global" included.
  return rule::NativeRuleAction::kGlobal;
}

void MpMetricService::AddAccMode(const std::string& mode) {
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!IsModeValid(mode)) {
      LOG_ERROR("[Metric] Add unsupported acc mode: %v", mode);
      NotifyStatus(-1, base::Sprintf("add acc mode %s is invalid", mode));
      return;
    }
    if (!isstart_) {
      LOG_ERROR("[Metric] Add acc mode: %v failed: service is not running yet!", mode);
      NotifyStatus(-2, base::Sprintf("add acc mode %s failed: service is not running yet", mode));
      return;
    }
    // Adding a known mode again keeps its status and times. The observer is checked separately,
    // because SetAccModeLocked can create the status entry without one.
    if (!acc_modes_.count(mode)) {
      acc_modes_[mode] = AccStatus{false, clock_.Now(), clock_.WallNow()};
      LOG_INFO("[Metric] Add acc mode: %v status: false", mode);
    }
    if (!observers_.count(mode)) {
      CreateObserverLocked(mode);
      StartObserverLocked(mode);
      created = true;
    }
  }
  // The registry's lock comes before the service lock, so never under it.
  if (created) conn_mgr_.AddObserver();
}

void MpMetricService::UpdateAccMode(const std::string& mode) {
  if (!mode.empty()) {
    AddAccMode(mode);
  } else {
    // An empty mode stands for every mode the rules engine supports.
    for (const std::string& m : rules_.GetSupportedModes()) AddAccMode(m);
  }
  LOG_INFO("[Metric] Current acc modes: %v", GetAccModes());
}

bool MpMetricService::GetAccModeStatus(const std::string& mode) { return ModeEnabled(mode); }

void MpMetricService::SetEnableAccMode(const std::string& mode) {
  std::lock_guard<std::mutex> lock(mu_);
  SetAccModeLocked(mode, true);
}

void MpMetricService::SetDisableAccMode(const std::string& mode) {
  std::lock_guard<std::mutex> lock(mu_);
  SetAccModeLocked(mode, false);
}

// The caller holds mu_. An unknown mode gets its entry here, and both times are renewed even if
// the state stays the same.
void MpMetricService::SetAccModeLocked(const std::string& mode, bool on) {
  acc_modes_[mode] = AccStatus{on, clock_.Now(), clock_.WallNow()};
  if (on) {
    LOG_INFO("[Metric] EnableAccMode %v", mode);
  } else {
    LOG_INFO("[Metric] DisableAccMode %v", mode);
  }
  ClearAccModeStatsLocked(mode);
  // Bypass is the opposite of enabled: turning a mode off switches its bypass rules on. This runs
  // under mu_, which is not recursive, so the rules engine must not call back into a method that
  // takes it.
  rules_.SetBypassRules(mode, !on);
}

void MpMetricService::ClearAccModeStatsLocked(const std::string& mode) {
  // A mode without a disable task yields null and has no statistics of its own to clear.
  if (auto task = DisableTaskOf(mode)) {
    task->WithChecker([](AccModeChecker& c) { c.ClearStats(); });
  }
  // The T2ACC checker takes samples of Bonding, Redundant and FastSwitching alike, so a change of
  // any mode restarts its figures.
  if (is_t2acc_) t2acc_checker_.WithChecker([](T2AccModeChecker& c) { c.ClearStats(); });
}

void MpMetricService::CreateConnFailed(const std::string& text) {
  NotifyStatus(-3, text);
  if (!Report(text)) LOG_WARN("[Metric] Report varnel chan is full,drop msg: %s", text);
}

// Takes the ended runs out of the list, or with `all` the live ones too. In that case the join
// waits for each connection to end, so they have to be stopped for this to return.
void MpMetricService::ReapConnRuns(bool all) {
  std::vector<ConnRun> done;
  {
    std::lock_guard<std::mutex> lock(runs_mu_);
    for (auto it = conn_runs_.begin(); it != conn_runs_.end();) {
      if (all || it->conn->Ended()) {
        // Moved out before the erase; otherwise the erase would destroy the task, and so join it,
        // under the lock.
        done.push_back(std::move(*it));
        it = conn_runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock: each start task leaves once its connection has ended.
  done.clear();
}

void MpMetricService::StartConn(std::unique_ptr<base::net::PacketConn> sock,
                                const std::string& name, int if_type, const std::string& mode,
                                bool is_master) {
  // Collecting ended runs at each new start keeps the list from growing as connections come and
  // go.
  ReapConnRuns(false);
  auto conn = std::make_shared<Connection>(*this, conn_mgr_, clock_, std::move(sock), name, if_type,
                                           mode, is_master);
  // The lambda holds its own reference, so the connection outlives its start task even after other
  // owners let go.
  base::Task task = base::Spawn("probe-start", [conn] { conn->Start(); });
  std::lock_guard<std::mutex> lock(runs_mu_);
  conn_runs_.push_back(ConnRun{conn, std::move(task)});
}

void MpMetricService::UpdatePhyConn(const MetricPhyEvent& e) {
  // The interface name is the registry key. Below, a null entry is treated like a missing one when
  // a socket is to be opened.
  auto found = conn_mgr_.Get(e.IfName);
  if (e.Status) {
    if (found.ok() && *found) {
      LOG_WARN("[Metric] Alreay create conn for %+v, total conns:%d", e, conn_mgr_.Len());
      // A master named anew while its socket is open: the checkers need the name all the same.
      if (e.IsMaster) {
        std::lock_guard<std::mutex> lock(mu_);
        master_if_name_ = e.IfName;
      }
      return;
    }
    const std::string ip = e.Ip.empty() ? "0.0.0.0" : e.Ip;
    LOG_INFO("[Metric] Create conn for %+v, bind IP: %v", e, ip);
    base::net::UDPAddr local = AnyIPv4(0);
    // Text that does not parse leaves the wildcard address in place, and the bind goes ahead with
    // it.
    if (auto parsed = base::net::IP::Parse(ip)) local.ip = *parsed;
    auto sock = listen_udp_(local, true, e.NetworkType);
    if (!sock.ok()) {
      LOG_ERROR("[Metric] Create conn for %+v err: %v, total conns:%d", e, sock.error(),
                conn_mgr_.Len());
      CreateConnFailed(base::Sprintf("create conn for %+v err:%v", e, sock.error()));
      return;
    }
    // Set once the socket is open but before the connection starts, so a failed bind does not
    // change the master and the first samples already find its name.
    if (e.IsMaster) {
      std::lock_guard<std::mutex> lock(mu_);
      master_if_name_ = e.IfName;
    }
    StartConn(std::move(*sock), e.IfName, e.NetworkType, std::string(kModeNameDirect), e.IsMaster);
    LOG_INFO("[Metric] Add conn for %+v ok, total conns:%d", e, conn_mgr_.Len());
    return;
  }
  if (!found.ok()) {
    LOG_ERROR("[Metric] Delete conn for %+v err: %v, total conns:%d", e, found.error(),
              conn_mgr_.Len());
    return;
  }
  if (*found) (*found)->Stop();
  LOG_INFO("[Metric] Delete conn for %+v ok, total conns:%d", e, conn_mgr_.Len());
}

void MpMetricService::UpdateAccConn(const MetricAccEvent& e) {
  // The mode's name serves as registry key, connection name and mode, so there is one connection
  // per mode.
  const std::string name = AccModeValue2Name(e.Mode);
  auto found = conn_mgr_.Get(name);
  if (e.Status) {
    if (found.ok() && *found) {
      LOG_WARN("[Metric] Alreay create acc conn for %+v, total conns:%d", e, conn_mgr_.Len());
      return;
    }
    // Also clears the mode's statistics, so the probes of the new connection start from empty
    // totals.
    SetEnableAccMode(name);
    auto sock = CreateAccConn(e);
    if (!sock.ok()) {
      LOG_ERROR("[Metric] Create conn for event %+v failed: %v, total conns:%d", e, sock.error(),
                conn_mgr_.Len());
      CreateConnFailed(base::Sprintf("create conn for %+v err:%v", e, sock.error()));
      return;
    }
    StartConn(std::move(*sock), name, e.NetworkType, name, false);
    LOG_INFO("[Metric] Add acc conn for %+v ok, total conns:%d", e, conn_mgr_.Len());
    return;
  }
  // Done before the lookup result is examined, so the flag and the bypass rules follow the event
  // even when no connection exists.
  SetDisableAccMode(name);
  if (!found.ok()) {
    LOG_ERROR("[Metric] Delete acc conn for %+v err: %v, total conns:%d", e, found.error(),
              conn_mgr_.Len());
    return;
  }
  if (*found) (*found)->Stop();
  LOG_INFO("[Metric] Delete acc conn for %+v ok, total conns:%d", e, conn_mgr_.Len());
}

base::Result<std::unique_ptr<base::net::PacketConn>> MpMetricService::CreateAccConn(
    const MetricAccEvent& e) {
  return e.EnableSocksProxy ? CreateAccProxyConn(e) : CreateAccNormalConn(e);
}

base::Result<std::unique_ptr<base::net::PacketConn>> MpMetricService::CreateAccProxyConn(
    const MetricAccEvent& e) {
  // The credentials go to the relay in clear (RFC 1929).
  if (!SocksRelayOnLoopback(e.SocksProxyServer)) {
    // A warning only: the connection is still attempted.
    LOG_WARN(
        "[Metric] SOCKS5 server %s of %+v is not on loopback: its user name and password go "
        "to it in clear",
        e.SocksProxyServer, e);
  }
  socks5::Client client(e.SocksProxyServer, socks5::Auth{e.SocksUser, e.SocksPass}, clock_);
  client.SetTimeout(socks_timeout_);
  auto conn = client.ListenUDP("udp", AnyIPv4(0));
  if (!conn.ok()) {
    LOG_ERROR("[Metric] Create acc conn for %+v through proxyServer err: %v", e, conn.error());
    return conn.error();
  }
  return std::unique_ptr<base::net::PacketConn>(std::move(*conn));
}

base::Result<std::unique_ptr<base::net::PacketConn>> MpMetricService::CreateAccNormalConn(
    const MetricAccEvent& e) {
  const int port = GetSpeedModeBindPort(AccModeValue2Name(e.Mode));
  // The mode's own port is tried first, with no particular interface type.
  auto sock = listen_udp_(AnyIPv4(port), false, -1);
  if (sock.ok()) return sock;
  LOG_INFO("[Metric] Create acc conn for %+v with bind port %d err: %v, try something else", e,
           port, sock.error());
  // Port 0 lets the system choose a free port. If these tries fail as well, the last error is what
  // the caller gets.
  for (int i = 0; i < kBindRetries; ++i) {
    sock = listen_udp_(AnyIPv4(0), false, -1);
    if (sock.ok()) {
      LOG_INFO("[Metric] Create acc conn for %+v ok: %s", e, (*sock)->LocalAddr().String());
      break;
    }
  }
  return sock;
}

namespace {

// Matches the probes by their UDP source port and sends them over the mode they measure: for
// "Bonding" and port 40001, UDP traffic from port 40001 gets the action kBonding.
rule::NativeRule ProbeSystemRule(const std::string& mode, int port) {
  rule::NativeRule r;
  r.Type = rule::NativeRuleType::kSystem;
  r.Key.SrcPortRange = std::to_string(port);
  r.Key.Proto = "UDP";
  r.Action = TransformStringMode(mode);
  return r;
}

}  // namespace

void MpMetricService::AddSystemRule(const std::string& mode, int port) {
  const rule::NativeRule r = ProbeSystemRule(mode, port);
  rule::RuleOutcome o = rules_.AddRules({r});
  if (!o.ok) LOG_ERROR("[Metric] Add SYSTEM rule %v failed: %v", r, o.err);
}

void MpMetricService::DeleteSystemRule(const std::string& mode, int port) {
  // The rule is rebuilt rather than remembered, so mode and port must be the ones given to
  // AddSystemRule.
  const rule::NativeRule r = ProbeSystemRule(mode, port);
  rule::RuleOutcome o = rules_.DelRules({r});
  if (!o.ok) LOG_ERROR("[Metric] Delete SYSTEM rule %v failed: %v", r, o.err);
}

void MpMetricService::HandOverProbeSet() {
  // The rules engine replaces its set whole, so it gets the probe addresses and the T2ACC
  // address together: either alone would classify the other's probes as application traffic.
  std::lock_guard<std::mutex> hand(probe_set_mu_);
  std::vector<std::string> set;
  {
    std::lock_guard<std::mutex> lock(mu_);
    set = probe_addrs_;
    // Avoids a duplicate: with probe addresses A and B, a T2ACC address B still gives A, B, while
    // C gives A, B, C.
    if (is_t2acc_ && std::find(set.begin(), set.end(), t2_probe_addr_) == set.end()) {
      set.push_back(t2_probe_addr_);
    }
  }
  rules_.AddProbeAddrs(set);
}

void MpMetricService::SetProbeAddrs(const std::vector<std::string>& addrs) {
  LOG_INFO("[Metric] SetProbeAddrs %+v", addrs);
  std::vector<std::string> valid;
  for (const std::string& a : addrs) {
    // Bad entries are dropped one by one and the rest is kept; if none is left, the stored set
    // becomes empty.
    if (!a.empty() && ValidateProbeAddr(a)) valid.push_back(a);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    probe_addrs_ = valid;
  }
  // Called with mu_ released, since it takes that lock itself. The rules engine learns the new set
  // before the connections do, so it can recognise the first probes to a new address.
  HandOverProbeSet();
  conn_mgr_.SetProbeAddrs(valid);
  std::lock_guard<std::mutex> lock(mu_);
  // The best address belonged to the old set. Emptying it lets SetBestProbeAddr accept a new one.
  global_best_probe_addr_.clear();
}

void MpMetricService::SetT2AccProbeAddr(const std::string& addr) {
  LOG_INFO("[Metric] SetT2AccProbeAddr %+v", addr);
  // A rejected address leaves the earlier one and the T2ACC flag as they were.
  if (addr.empty() || !ValidateProbeAddr(addr)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    is_t2acc_ = true;
    t2_probe_addr_ = addr;
  }
  // Outside the block above because it locks mu_ again.
  HandOverProbeSet();
}

std::vector<std::string> MpMetricService::GetProbeAddrs() {
  // The list is copied under the lock, so the caller can walk it while SetProbeAddrs replaces the
  // original.
  std::lock_guard<std::mutex> lock(mu_);
  return probe_addrs_;
}

std::string MpMetricService::GetT2AccProbeAddr() {
  std::lock_guard<std::mutex> lock(mu_);
  return t2_probe_addr_;
}

bool MpMetricService::IsStartT2AccProbe() {
  std::lock_guard<std::mutex> lock(mu_);
  return is_t2acc_;
}

void MpMetricService::SetBestProbeAddr(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first address reported wins: after A, a later B is ignored until SetProbeAddrs clears the
  // choice.
  if (!global_best_probe_addr_.empty()) return;
  global_best_probe_addr_ = addr;
  LOG_INFO("[Metric] SetBestProbeAddr %+v", addr);
}

// Empty until an address has been reported for the current set.
std::string MpMetricService::GetBestProbeAddr() {
  std::lock_guard<std::mutex> lock(mu_);
  return global_best_probe_addr_;
}

}  // namespace corvane::speedtest
