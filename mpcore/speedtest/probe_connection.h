// A probe connection: one probe socket with its writer (probe rounds, best-address choice,
// loss timers), its reader (replies to the handler) and the handler's receive worker; and the
// registry of connections by name.
//
// Lock order: registry, then connection, then handler, then an observer list. Addresses a
// send round or a sweep needs are read once under the connection's lock and passed on.
// The reader reads into a buffer one byte larger than the largest accepted reply, so an
// oversized datagram is seen and dropped instead of decoded cut; it leaves on a closed
// socket and backs off briefly on other errors. The socket is closed only after the
// reader has stopped.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/ticker.h"
#include "base/timer.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_message.h"
#include "mpcore/speedtest/msg_handler.h"

namespace corvane::speedtest {

struct BestProbeAddrEvent {
  std::string ProbeAddr;
  std::string MetricObject;
};
BASE_GO_RECORD(BestProbeAddrEvent, ProbeAddr, MetricObject)

// What a probe connection needs of the metric service.
class ProbeConnService {
 public:
  virtual ~ProbeConnService() = default;
  virtual std::vector<std::shared_ptr<Observer>> GetObservers() = 0;
  virtual std::vector<std::string> GetProbeAddrs() = 0;
  // The process-wide best probe address; the first offer wins.
  virtual std::string GetBestProbeAddr() = 0;
  virtual void SetBestProbeAddr(const std::string& addr) = 0;
  virtual bool IsStartT2AccProbe() = 0;
  virtual std::string GetT2AccProbeAddr() = 0;
  virtual std::string GetDefaultAccMode() = 0;
  virtual void AddSystemRule(const std::string& mode, int port) = 0;
  virtual void DeleteSystemRule(const std::string& mode, int port) = 0;
  virtual void NotifyStatus(int code, const std::string& text) = 0;
  virtual void NotifyBestProbeAddr(const BestProbeAddrEvent& e) = 0;
  virtual void NotifyMetricOutput(const MetricOutput& o) = 0;
};

class ConnManager;

class Connection : public MetricConnection, public std::enable_shared_from_this<Connection> {
 public:
  static constexpr size_t kMaxReply = 1024;

  // `sock` is the opened probe socket; the connection owns and closes it.
  Connection(ProbeConnService& service, ConnManager& registry, base::Clock& clock,
             std::unique_ptr<base::net::PacketConn> sock, std::string name, int if_type,
             std::string mode, bool is_master);
  ~Connection() override;

  // Runs the tasks until the connection ends (call on a task of its own). The connection
  // must be held by a shared_ptr: the registry keeps one.
  void Start();
  void Stop();
  void AddObserver();
  void ClearBestRemoteAddr();
  std::optional<MessageStats> GetBestProbeStats() const;
  std::string GetBestRemoteAddr() const;
  std::string GetT2AccProbeAddr() const;
  std::vector<std::string> GetProbeAddrs() const;
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  int GetBindPort() const;
  base::net::UDPAddr LocalAddr() const { return local_; }
  // When the connection was made, on the wall clock.
  base::WallTime CreateTime() const { return create_time_; }
  // The probe socket; the connection closes it once its reader has stopped.
  base::net::PacketConn& GetConnection() const { return *sock_; }
  MsgHandler& Handler() { return *handler_; }
  bool Ended() const { return ctx_->IsDone(); }

  // MetricConnection
  std::string GetConnName() const override { return name_; }
  std::string GetConnMode() const override { return mode_; }
  int GetIfType() const override { return if_type_; }
  std::string LocalAddrText() const override;
  std::string BestProbeAddr() const override { return GetBestRemoteAddr(); }
  void SetBestRemoteAddr(const std::string& addr) override;
  void SetT2AccProbeAddr(const std::string& addr) override;

 private:
  void StartWriter();
  void StartReader();
  void SelectBest(bool& first, base::Ticker& ticker, base::Timer& select, base::Duration fast,
                  base::Duration normal);
  void SendRound(base::Timer& best_loss, base::Timer& all_loss);
  void SentMessageTo(const std::string& addr, bool t2, const std::string& best);
  void Finalizer();

  ProbeConnService& service_;
  ConnManager& registry_;
  base::Clock& clock_;
  std::unique_ptr<base::net::PacketConn> sock_;
  const base::net::UDPAddr local_;
  const base::WallTime create_time_;
  const std::string name_;
  const int if_type_;
  const std::string mode_;
  const bool is_master_;
  const MsgProbeConfig probe_cfg_;
  base::ContextPtr ctx_;
  std::atomic<bool> start_finished_{false};
  base::Chan<bool> reset_probe_addrs_{1};
  MessagePacker packer_;
  std::unique_ptr<MsgHandler> handler_;
  std::string last_err_;  // the writer's only

  mutable std::shared_mutex mu_;  // guards the three below
  std::vector<std::string> probe_addrs_;
  std::string best_;
  std::string t2_;

  base::TaskSet tasks_;
};

class ConnManager {
 public:
  base::Error Add(const std::shared_ptr<Connection>& c);
  void AddObserver();
  void ClearConn();
  base::Result<std::shared_ptr<Connection>> Get(const std::string& name) const;
  size_t Len() const;
  void Remove(const Connection& c);
  void SetProbeAddrs(const std::vector<std::string>& addrs);
  // Opens a cleared registry again, for the service's next run.
  void Reopen();

 private:
  mutable std::shared_mutex mu_;  // guards both below
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  bool is_clear_ = false;
};

}  // namespace corvane::speedtest
