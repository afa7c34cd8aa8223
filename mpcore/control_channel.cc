/*
 * Keeps one current rpc client and runs detached tasks around it. Connect installs a freshly
 * dialled client and Init authenticates on it, so Connect comes first; a call made with no client
 * fails with the shutdown error. Callers copy the client pointer under clientMu_ and call outside
 * it, so a swap or close meanwhile cannot free the client they use. Heartbeat and Reconnect start
 * one another in turn, while Report works through the session queue on streams of its own. Closing
 * stop_ or a false isRunning ends the tasks, and the destructor waits for them.
 */
#include "mpcore/control_channel.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/ticker.h"
#include "mpcore/proxy/outbound_conn.h"

namespace corvane::core {

namespace {

base::Error ErrNoClient() { return base::Error::New(rpc::kErrShutdownText); }

}  // namespace

// Starts nothing. The lock and the clock are kept by reference, so both must outlive the channel.
ControlChannel::ControlChannel(ControlSettings settings, ControlHooks hooks,
                               std::mutex& instanceLock, base::Clock& clock)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      instanceLock_(instanceLock),
      clock_(clock) {}

ControlChannel::~ControlChannel() {
  // Comes before the client is closed: the heartbeat whose call then fails finds stop_ closed and
  // ends, where it would otherwise start a reconnect.
  stop_.Close();
  // A heartbeat waiting on its call ends with the client.
  CloseClient();
  // A task adds its successor before its own Done, so the count cannot touch zero between the two.
  // A report under way has its own client, so this may wait for its answer or its time-out.
  tasks_.Wait();
}

std::shared_ptr<rpc::Client> ControlChannel::CurrentClient() {
  std::lock_guard l(clientMu_);
  return client_;
}

// The old client goes back to the caller, which closes it after clientMu_ is released; it is null
// when none was installed.
std::shared_ptr<rpc::Client> ControlChannel::Swap(std::shared_ptr<rpc::Client> client) {
  std::lock_guard l(clientMu_);
  client_.swap(client);
  return client;
}

base::Result<std::shared_ptr<rpc::Client>> ControlChannel::DialCtl() {
  auto stream = hooks_.dialGlobalStream();
  if (!stream.ok()) return stream.error();
  std::shared_ptr<base::net::Conn> conn = proxy::DialControl(std::move(*stream));
  return std::make_shared<rpc::Client>(std::move(conn));
}

// A failed dial returns before the swap and leaves the previous client in place.
base::Error ControlChannel::Connect() {
  auto client = DialCtl();
  if (!client.ok()) return client.error();
  if (auto old = Swap(std::move(*client))) old->Close();
  return {};
}

void ControlChannel::CloseClient() {
  if (auto old = Swap(nullptr)) old->Close();
}

void ControlChannel::SetSessionChan(std::shared_ptr<SessionChan> chan) {
  std::lock_guard l(chanMu_);
  sessionChan_ = std::move(chan);
}

namespace {

// The fields that the authentication and the session report both carry, from the settings.
template <class Args>
void FillFromSettings(const ControlSettings& s, Args& a) {
  a.Token = s.Token;
  a.T2Acc = s.T2Acc;
  a.T2Out = s.T2Out;
  a.T2APP = s.T2APP;
  a.AuthCode = s.AuthCode;
  a.PPv2 = s.PPv2;
  a.TOA = s.TOA;
  a.RealAddr = s.RealAddr;
}

}  // namespace

AuthArgs ControlChannel::FillAuthArgs() const {
  AuthArgs a;
  FillFromSettings(settings_, a);
  return a;
}

base::Error ControlChannel::PassAuth() {
  auto client = CurrentClient();
  if (!client) return ErrNoClient();
  // Ability is searched as plain text, so "Bonding AuthCode x" counts as support.
  AuthReply reply;
  base::Error e = rpc::CallWithTimeout(client, "Control.Auth", FillAuthArgs(), &reply,
                                       settings_.CallWait, "auth timeout", clock_);
  if (e) return e;
  // Status is not read; Ability matters only when an auth code was sent.
  if (!settings_.AuthCode.empty() && reply.Ability.find("AuthCode") == std::string::npos) {
    return base::Error::New("auth failed: not support AuthCode");
  }
  return {};
}

base::Error ControlChannel::PrivateAuth() {
  auto client = CurrentClient();
  if (!client) return ErrNoClient();
  PrivateAuthArgs a{settings_.KeyID, settings_.CipherText, settings_.Signature};
  return rpc::CallWithTimeout(client, "Control.PradexAuth", a, nullptr, settings_.CallWait,
                              "auth timeout", clock_);
}

base::Error ControlChannel::Init() {
  if (settings_.Mode == 0) {
    if (base::Error e = PassAuth()) return e;
    StartTask("ctl-heartbeat", heartbeats_, &ControlChannel::Heartbeat);
    std::lock_guard l(chanMu_);
    // The flag keeps a second Init from starting a second report task. Without a queue it stays
    // false, so a later Init can still start one.
    if (!reportStarted_ && sessionChan_) {
      reportStarted_ = true;
      StartTask("ctl-report", reports_, &ControlChannel::Report);
    }
    return {};
  }
  if (settings_.Mode == 2) {
    if (base::Error e = PrivateAuth()) return e;
    StartTask("ctl-heartbeat", heartbeats_, &ControlChannel::Heartbeat);
  }
  return {};
}

void ControlChannel::StartTask(const char* name, std::atomic<int>& running,
                               void (ControlChannel::*fn)()) {
  // Counted before the thread exists, so a destructor running at once still waits for it. The name
  // is kept as a bare pointer and must outlive the task, as a literal does.
  tasks_.Add(1);
  running.fetch_add(1);
  try {
    // Detached, and counted so the destructor can wait: a task ends on its own (the heartbeat
    // hands over to a reconnect task), so no handle outlives it.
    std::thread([this, name, &running, fn] {
      pthread_setname_np(pthread_self(), name);
      (this->*fn)();
      // The counter drops before Done: after Done the destructor may return, and the member behind
      // running is gone.
      running.fetch_sub(1);
      tasks_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    // The counts are taken back so that the destructor does not wait for a task that never ran.
    // The caller is not told.
    LOG_ERROR("control channel: cannot start %s: %v", name, e.what());
    running.fetch_sub(1);
    tasks_.Done();
  }
}

bool ControlChannel::Pause(base::Duration d) { return stop_.WaitUntil(clock_.Now() + d, clock_); }

void ControlChannel::Heartbeat() {
  base::Ticker ticker(clock_, settings_.HeartbeatPeriod);
  base::Select sel(clock_);
  const int kTick = sel.Add(ticker);
  const int kStop = sel.Add(stop_);
  (void)kTick;
  // isRunning needs the instance lock, so when Init is called with that lock held, the first beat
  // waits here until the caller lets go.
  while (!stop_.IsClosed() && hooks_.isRunning()) {
    const base::Time start = clock_.Now();
    auto client = CurrentClient();
    // No time-out: the call ends with its answer or with the stream.
    base::Error e = client ? client->Call("Control.Heartbeat", HeartbeatArgs{}, nullptr)
                           : ErrNoClient();
    if (stop_.IsClosed()) break;
    if (e) {
      LOG_ERROR("heartbeat failed: %v", e);
      StartTask("ctl-reconnect", reconnects_, &ControlChannel::Reconnect);
      break;
    }
    LOG_INFO("heartbeat success cost %v", clock_.Now() - start);
    if (sel.Wait() == kStop) break;
    // The wait tells which source is ready; the tick is taken out here, or the next wait would end
    // at once.
    ticker.Chan().TryRecv();
  }
  ticker.Stop();
}

void ControlChannel::Reconnect() {
  // Taken once, so the limit covers the attempts together. With a pause of 500 ms and a limit of 2
  // s, the attempt at 2.0 s still dials, and at 2.5 s the task gives up.
  const base::Time start = clock_.Now();
  for (;;) {
    if (Pause(settings_.ReconnectPause)) return;
    if (!hooks_.isRunning()) return;
    if (settings_.MaxReconnectTimeout != base::Duration() &&
        clock_.Now() - start > settings_.MaxReconnectTimeout) {
      if (hooks_.closeHook) hooks_.closeHook(base::Error::New("reconnect timeout"));
      return;
    }
    // Dialled without the instance lock, which would otherwise be held for as long as the dial
    // takes.
    auto client = DialCtl();
    if (!client.ok()) {
      LOG_ERROR("control conn dial failed: %v", client.error());
      continue;
    }
    std::shared_ptr<rpc::Client> old;
    {
      std::lock_guard l(instanceLock_);
      old = Swap(*client);
    }
    // The replaced client and its stream would otherwise stay open, reader and all.
    if (old) old->Close();
    // The destructor may have closed the current client before the swap above put this one in.
    // stop_ is closed first there, so this check catches the case and the new stream does not stay
    // open.
    if (stop_.IsClosed()) {
      (*client)->Close();
      return;
    }
    base::Error e;
    // Authenticates directly and not through Init: the report task outlives a reconnect and must
    // not be started again.
    if (settings_.Mode == 0) {
      e = PassAuth();
      if (!e) StartTask("ctl-heartbeat", heartbeats_, &ControlChannel::Heartbeat);
    } else if (settings_.Mode == 2) {
      e = PrivateAuth();
      if (!e) StartTask("ctl-heartbeat", heartbeats_, &ControlChannel::Heartbeat);
    }
    if (!e) return;
    // The closed client stays installed until the next attempt replaces it, so lookups made
    // meanwhile fail.
    LOG_ERROR("control conn init failed: %v", e);
    (*client)->Close();
  }
}

void ControlChannel::Report() {
  std::shared_ptr<SessionChan> chan;
  {
    std::lock_guard l(chanMu_);
    chan = sessionChan_;
  }
  base::Select sel(clock_);
  const int kSession = sel.Add(*chan);
  const int kStop = sel.Add(stop_);
  (void)kSession;
  while (hooks_.isRunning()) {
    std::optional<std::shared_ptr<transport::Session>> next;
    // The queue is tried before any wait, so sessions queued before the task began are found, and
    // those left in a closed queue are still handled.
    while (!(next = chan->TryRecv())) {
      if (chan->IsClosed() || sel.Wait() == kStop) return;
    }
    transport::Session& s = **next;
    base::Error e = ReportNewSession(s);
    if (!e) {
      LOG_INFO("report session %x success", s.GetConnectionID());
      continue;
    }
    LOG_ERROR("report session failed: %v", e);
    // A session that has ended cannot be reported any more; trying again would go on for ever.
    if (!s.IsActive()) {
      LOG_WARN("report session %x dropped: session ended", s.GetConnectionID());
      continue;
    }
    bool sent, closed;
    {
      // The instance's stop closes the queue under this lock.
      std::lock_guard l(instanceLock_);
      // A live session whose report failed goes back into the queue, so others waiting there get
      // their turn before it is tried again.
      sent = chan->TrySend(*next);
      closed = chan->IsClosed();
    }
    if (closed) return;
    if (!sent) LOG_WARN("report session chan is full, drop session %x", s.GetConnectionID());
    if (Pause(settings_.ReconnectPause)) return;
  }
}

base::Error ControlChannel::ReportNewSession(transport::Session& session) {
  auto stream = hooks_.openConn(session);
  if (!stream.ok()) return stream.error();
  std::shared_ptr<base::net::Conn> conn = proxy::DialControl(std::move(*stream));
  auto client = std::make_shared<rpc::Client>(std::move(conn));
  ReportSessionArgs a;
  a.SessionID = session.GetConnectionID();
  FillFromSettings(settings_, a);
  base::Error e = rpc::CallWithTimeout(client, "Control.ReportNewSession", a, nullptr,
                                       settings_.CallWait, "timeout", clock_);
  // Runs on failure and time-out too, so a report leaves no stream behind.
  client->Close();
  return e;
}

base::Result<std::vector<base::net::IP>> ControlChannel::LookupIP(const std::string& host) {
  auto client = CurrentClient();
  if (!client) return ErrNoClient();
  LookupReply reply;
  base::Error e = rpc::CallWithTimeout(client, "Control.LookupIP", LookupArgs{host}, &reply,
                                       settings_.CallWait, "lookup timeout", clock_);
  if (e) return e;
  std::vector<base::net::IP> ips;
  for (const base::Bytes& b : reply.IPs) {
    // One address of another length fails the whole answer, even if the rest are good.
    if (b.size() != 4 && b.size() != 16) {
      return base::Errorf("lookup %s: invalid address of %d bytes", host, b.size());
    }
    ips.push_back(base::net::IP::FromBytes(b));
  }
  if (ips.empty()) return base::Errorf("lookup %s: no address", host);
  return ips;
}

base::Error ControlChannel::GetServerStatus() {
  auto client = CurrentClient();
  if (!client) return ErrNoClient();
  return rpc::CallWithTimeout(client, "Control.Status", StatusArgs{}, nullptr, settings_.CallWait,
                              "get server status timeout", clock_);
}

}  // namespace corvane::core
