// The client core as the rest of the program sees it. StartInstance installs the core's
// process-wide hooks and starts an Instance: attempts to dial the control channel through the
// transport pool and to authenticate on it. The running Instance then dials application flows
// (flow_dispatch.cc) and answers the status and dump questions of the front doors.
//
// Locks: the instance lock is always taken before the pool lock. Start holds the instance lock
// through all of its attempts; ShowConfig, GetToken and SendVarnelMsg never take it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/net/ip.h"
#include "base/net/tcp_addr.h"
#include "mpcore/core_config.h"
#include "mpcore/direct_switch_conns.h"
#include "mpcore/rule/metadata.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/socks5_handler.h"
#include "mpcore/transport/pool.h"
#include "mpcore/transport/session.h"
#include "quic/report_varnel.h"

namespace corvane::core {

class ControlChannel;
class T2AccRules;

// The close hook: the reason a pooled session ended, or "reconnect timeout".
using CloseHook = std::function<void(base::Error)>;

// Seams for tests and for the harness; the product leaves them unset.
struct InstanceOptions {
  transport::Pool* pool = nullptr;                // transport::ProcessPool() when unset
  base::Clock* clock = nullptr;                   // base::SystemClock() when unset
  rule::RuleTables* rules = nullptr;              // rule::ProcessRuleTables() when unset
  std::optional<base::Duration> heartbeatPeriod;  // the control channel's 10 s when unset
  // An attempt that failed sooner than this is followed by a pause of this length, so an
  // unlimited retry of a gateway that refuses at once does not spin.
  base::Duration retryPause = base::Duration::Seconds(1);
};

class Instance final : public FlowDialer {
 public:
  Instance(Config config, CloseHook closeHook, InstanceOptions opt = {});
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  base::Error Start();
  base::Error Stop();
  bool IsRunning();

  // "{SessionNum:%d Server:%v QuicConfig:%+v}".
  std::string GetConfig() const;
  // The status record as tab-indented JSON; does not take the instance lock.
  std::string ShowConfig();
  std::string Dump(std::string_view kind, std::string_view cidFilter);
  std::string DumpRules();
  const std::string& GetToken() const { return config_.PaaSConfig.Token; }
  base::Result<uint64_t> GetConnectionID();
  int GetEnablePathNum();
  // Hands the message to the report callback on a task of its own; always no error.
  base::Error SendVarnelMsg(const std::string& msg);
  void ShowDependsVersion();

  // Flow dispatch.
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::ContextPtr& ctx,
                                                      rule::Metadata m) override;
  base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const base::ContextPtr& ctx,
                                                               rule::Metadata m) override;
  rule::SpeedMode getFlowSpeedMode(rule::Metadata& m);
  base::Result<std::unique_ptr<base::net::Conn>> DirectDialTCP(std::string_view network,
                                                               const base::net::TCPAddr& addr);
  base::Result<std::shared_ptr<base::net::PacketConn>> BindListenUDP(
      std::string_view network, const base::net::UDPAddr& local);
  base::Error UpdateTCPDirect(bool on);
  base::Error UpdateUDPDirect(bool on);

  // The control channel's calls made outside flow dispatch.
  base::Error GetServerStatus();

  // The instance lock.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  const Config& config() const { return config_; }

 private:
  base::Error AttemptLocked();
  bool TcpDirect() const { return switches_->tcp.load(std::memory_order_relaxed); }
  bool UdpDirect() const { return switches_->udp.load(std::memory_order_relaxed); }
  std::string MaskedToken() const;

  Config config_;
  CloseHook closeHook_;
  transport::Pool& pool_;
  base::Clock& clock_;
  rule::RuleTables& rules_;
  const base::Duration retryPause_;
  base::ContextPtr ctx_;  // never cancelled

  std::mutex mu_;  // the instance lock
  std::atomic<bool> running_{false};
  std::shared_ptr<DirectSwitches> switches_;
  std::shared_ptr<base::Chan<std::shared_ptr<transport::Session>>> sessionChan_;
  std::unique_ptr<T2AccRules> t2_;
  std::unique_ptr<ControlChannel> control_;

  friend base::Result<std::shared_ptr<Instance>> StartInstance(Config, CloseHook, InstanceOptions);
};

// Creates an Instance, installs the report callback and hook, builds the T2 matchers and
// starts it; the error of any step, and then no instance.
base::Result<std::shared_ptr<Instance>> StartInstance(Config config, CloseHook closeHook,
                                                      InstanceOptions opt = {});

// The core's implementation of the QUIC library's report hook: each line goes to the stored
// report callback on a task of its own.
class ReportVarnelHandler final : public quic::ReportVarnelHandler {
 public:
  void ReportVarnel(const std::string& text) override;
};

// The record as "instance config" prints it: nested records as references only.
std::string ConfigText(const Config& c);

}  // namespace corvane::core
