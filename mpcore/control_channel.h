// The control channel: the Instance's request/response conversation with the gateway over one
// stream of a Global session. It authenticates (token or private credentials), keeps the
// authentication alive with heartbeats, dials a new control stream when a heartbeat fails,
// reports new sessions of the other speed modes (token mode), and resolves names for flow
// dispatch.
//
// Threads: Init starts a heartbeat task; a failing heartbeat hands over to a reconnect task,
// whose successful re-initialisation starts the next heartbeat task, so at most one of each
// runs. The report task starts at the first successful token authentication and lives until
// the new-session queue closes. Each waited call runs on a short task of its own.
//
// Locks: the tasks call hooks.isRunning, which takes the instance lock, and the reconnect and
// report tasks take the instance lock themselves; the channel never calls isRunning while it
// holds that lock. So the owner must not hold the instance lock while destroying the channel.
// The current client is read under a small lock of its own, never held across a call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/net/conn.h"
#include "base/net/ip.h"
#include "base/time.h"
#include "base/wait_group.h"
#include "mpcore/control_records.h"
#include "mpcore/rpc/client.h"
#include "mpcore/transport/connection.h"
#include "mpcore/transport/session.h"

namespace corvane::core {

// From the core configuration.
struct ControlSettings {
  int Mode = 0;  // 0 token ("Control.Auth"), 2 private ("Control.PradexAuth"), other: no auth
  std::string Token, KeyID, CipherText, Signature;
  bool T2Acc = false;
  std::string T2Out, T2APP, AuthCode;
  bool PPv2 = false, TOA = false;
  std::string RealAddr;
  base::Duration MaxReconnectTimeout{};  // 0: without limit
  base::Duration HeartbeatPeriod = base::Duration::Seconds(10);
  // The wait of every waited call (authentication, report, status, lookup).
  base::Duration CallWait = base::Duration::Seconds(5);
  // Between reconnect attempts, and before a failed report is tried again.
  base::Duration ReconnectPause = base::Duration::Seconds(1);
};

struct ControlHooks {
  // Whether the instance runs; takes the instance lock.
  std::function<bool()> isRunning;
  // A stream of a Global session of the pool.
  std::function<base::Result<std::unique_ptr<transport::Connection>>()> dialGlobalStream;
  // A stream on this very session (the pool's OpenConn).
  std::function<base::Result<std::unique_ptr<transport::Connection>>(transport::Session&)>
      openConn;
  // Ends the instance: called with "reconnect timeout".
  std::function<void(base::Error)> closeHook;
};

class ControlChannel {
 public:
  using SessionChan = base::Chan<std::shared_ptr<transport::Session>>;

  ControlChannel(ControlSettings settings, ControlHooks hooks, std::mutex& instanceLock,
                 base::Clock& clock);
  // Ends its tasks and waits for them (call without holding the instance lock).
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Dials the control stream, wraps it as the control connection and starts a new client on
  // it, replacing (and closing) the previous one. The caller holds the instance lock.
  base::Error Connect();
  // By Mode: token or private authentication, then the heartbeat task (and, at the first
  // token authentication, the report task); other modes make no call. Returns the
  // authentication's error: "auth timeout", the gateway's text, or
  // "auth failed: not support AuthCode".
  base::Error Init();
  // "Control.LookupIP": the gateway's addresses for `host` ("lookup timeout" after the wait;
  // "lookup %s: no address" for an empty answer). IPv4 may come in its 16-byte mapped form.
  base::Result<std::vector<base::net::IP>> LookupIP(const std::string& host);
  // "Control.Status" ("get server status timeout" after the wait).
  base::Error GetServerStatus();
  // The queue the report task reads; set before Init.
  void SetSessionChan(std::shared_ptr<SessionChan> chan);
  // Closes the current client and its stream.
  void CloseClient();

  // Tasks running now (tests).
  int HeartbeatTasks() const { return heartbeats_.load(); }
  int ReportTasks() const { return reports_.load(); }
  int ReconnectTasks() const { return reconnects_.load(); }

 private:
  std::shared_ptr<rpc::Client> CurrentClient();
  // Installs `client`, returning the one it replaces.
  std::shared_ptr<rpc::Client> Swap(std::shared_ptr<rpc::Client> client);
  base::Result<std::shared_ptr<rpc::Client>> DialCtl();
  base::Error PassAuth();
  base::Error PrivateAuth();
  base::Error ReportNewSession(transport::Session& session);
  AuthArgs FillAuthArgs() const;
  // Starts `fn` as a task counted in `running`.
  void StartTask(const char* name, std::atomic<int>& running, void (ControlChannel::*fn)());
  // Waits `d`; true when the channel is being destroyed.
  bool Pause(base::Duration d);
  void Heartbeat();
  void Reconnect();
  void Report();

  const ControlSettings settings_;
  const ControlHooks hooks_;
  std::mutex& instanceLock_;
  base::Clock& clock_;

  std::mutex clientMu_;  // guards client_
  std::shared_ptr<rpc::Client> client_;

  std::mutex chanMu_;  // guards sessionChan_ and reportStarted_
  std::shared_ptr<SessionChan> sessionChan_;
  bool reportStarted_ = false;

  base::Latch stop_;
  base::WaitGroup tasks_;
  std::atomic<int> heartbeats_{0}, reports_{0}, reconnects_{0};
};

}  // namespace corvane::core
