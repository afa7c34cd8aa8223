/*
 * Probes a list of UDP addresses from one socket, settles on a best one and goes on measuring it,
 * with a registry of connections by name. Start spawns the worker, writer and reader, registers
 * the connection and sleeps on the context. The writer sends rounds, the reader hands replies to
 * the handler, and the handler's pick feeds the writer's choice. Stop only drops the system rule
 * and cancels the context; Start then wakes and closes, joins and deregisters in Finalizer.
 */
#include "mpcore/speedtest/probe_connection.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/select.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

using base::Duration;

namespace {

constexpr Duration kFirstLossTimer = Duration::Seconds(60);
constexpr Duration kReadErrorBackoff = Duration::Milliseconds(10);

// Tells a lasting end of reading, a closed socket or end of input, from errors that StartReader
// retries after a pause.
bool ProbeReadEnded(const base::Error& e) {
  return e.Text() == base::net::kErrClosedText || e.Kind() == base::ErrorKind::kEOF;
}

}  // namespace

// Members are initialised in the order the header declares them, so sock_ must stay ahead of
// local_, and mode_ ahead of probe_cfg_, which read them. The handler has to exist before the
// addresses and observers are passed to it. None of the three tasks runs yet, so the guarded
// fields are written without mu_.
Connection::Connection(ProbeConnService& service, ConnManager& registry, base::Clock& clock,
                       std::unique_ptr<base::net::PacketConn> sock, std::string name, int if_type,
                       std::string mode, bool is_master)
    : service_(service),
      registry_(registry),
      clock_(clock),
      sock_(std::move(sock)),
      local_(sock_->LocalAddr()),
      create_time_(clock_.WallNow()),
      name_(std::move(name)),
      if_type_(if_type),
      mode_(std::move(mode)),
      is_master_(is_master),
      probe_cfg_(GetMsgProbeConfig(mode_)),
      ctx_(base::Context::WithCancel(base::Context::Background())) {
  if (mode_ != kModeNameDirect) {
    const int port = GetBindPort();
    LOG_INFO("[Metric] Add System Rule for acc mode:%v bind port:%v", mode_, port);
    // The default mode registers its port under the Global name: with Bonding as the default and
    // port 1011, the rule is Global 1011.
    if (mode_ == service_.GetDefaultAccMode()) {
      LOG_INFO("[Metric] Add System Rule for acc mode:%v use Global action", mode_);
      service_.AddSystemRule(std::string(kModeNameGlobal), port);
    } else {
      service_.AddSystemRule(mode_, port);
    }
  }
  handler_ = std::make_unique<MsgHandler>(
      *this, clock_, GetMsgCheckConfig(mode_),
      [this](const MetricOutput& o) { service_.NotifyMetricOutput(o); });
  // Other connections keep an empty t2_ until SetT2AccProbeAddr fills it, and an empty t2_ is what
  // makes SendRound and the loss check skip the T2ACC address.
  if (service_.IsStartT2AccProbe() && (if_type_ == 2 || is_master_)) {
    t2_ = service_.GetT2AccProbeAddr();
    handler_->SetT2AccProbeAddr(t2_);
  }
  probe_addrs_ = service_.GetProbeAddrs();
  handler_->SetProbeAddrs(probe_addrs_);
  AddObserver();
  LOG_INFO("[Metric] Conn %s %s ifType:%d accMode:%s, probeCfg:%+v, probeAddrs:%v", LocalAddrText(),
           name_, if_type_, mode_, probe_cfg_, probe_addrs_);
}

// Cancelling and closing come first so that the tasks leave their waits; JoinAll must return
// before the members they use are destroyed.
Connection::~Connection() {
  ctx_->Cancel();
  sock_->Close();
  tasks_.JoinAll();
}

std::string Connection::LocalAddrText() const { return local_.String(); }

int Connection::GetBindPort() const {
  std::string s = local_.String();
  size_t colon = s.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(s.c_str() + colon + 1);
}

// The T2ACC observer goes to every connection through its own call. Of the rest, a Direct
// connection takes all, and another mode takes only the observer bearing its name.
void Connection::AddObserver() {
  for (const std::shared_ptr<Observer>& o : service_.GetObservers()) {
    const std::string n = o->Name();
    if (n == kModeNameT2Acc) {
      handler_->AttachT2AccObserver(o);
    } else if (mode_ == kModeNameDirect || n == mode_) {
      handler_->AttachObserver(o);
    }
  }
}

void Connection::ClearBestRemoteAddr() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  best_.clear();
}

std::optional<MessageStats> Connection::GetBestProbeStats() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (best_.empty()) return std::nullopt;
  return handler_->GetStats(best_);
}

std::string Connection::GetBestRemoteAddr() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return best_;
}

std::string Connection::GetT2AccProbeAddr() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return t2_;
}

std::vector<std::string> Connection::GetProbeAddrs() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return probe_addrs_;
}

// The handler is told under mu_, so a send round, which holds the lock shared, cannot run between
// the two updates.
void Connection::SetBestRemoteAddr(const std::string& addr) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  best_ = addr;
  handler_->SetNormalProbeStartMsgID(addr);
}

void Connection::SetT2AccProbeAddr(const std::string& addr) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  t2_ = addr;
}

// Replaces the list and sends the writer back to its fast phase. The handler and the list change
// under one lock, so a round never runs between them. The signal follows the update; the channel
// holds one entry, and if a reset is already pending TrySend adds nothing, since that reset will
// find the newer list anyway.
void Connection::SetProbeAddrs(const std::vector<std::string>& addrs) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    handler_->SetProbeAddrs(addrs);
    probe_addrs_ = addrs;
  }
  reset_probe_addrs_.TrySend(true);
  LOG_INFO("[Metric] conn %v %s probe addrs: %v", LocalAddrText(), name_, addrs);
}

void Connection::Start() {
  LOG_INFO("[Metric] Conn %v %s Start", LocalAddrText(), name_);
  tasks_.Spawn("probe-worker", [this] { handler_->StartReceivedMsgWorker(*ctx_); });
  tasks_.Spawn("probe-writer", [this] { StartWriter(); });
  tasks_.Spawn("probe-reader", [this] { StartReader(); });
  // Stop waits for this flag, so it is set before registration: ClearConn may call Stop once the
  // registry lists the connection, and the failure branch below calls Stop on this same task,
  // which would otherwise wait for itself.
  start_finished_.store(true, std::memory_order_release);
  // The registry holds shared owners; a connection that is not held by one cannot enter.
  std::shared_ptr<Connection> self = weak_from_this().lock();
  base::Error err = self ? registry_.Add(self) : base::Error::New("connection is not shared");
  if (err) {
    LOG_ERROR("[Metric] Add conn to connMgr failed: %v", err);
    Stop();
  } else {
    ctx_->Done().Wait();
  }
  Finalizer();
  LOG_INFO("[Metric] Conn %v %s Start end", LocalAddrText(), name_);
}

// Does not wait for the tasks, so the reader may call it too. It spins until Start has spawned
// them or the context is done, so a connection that never starts must not be stopped this way.
// After the end it returns at the IsDone check, although Finalizer has cleared the flag.
void Connection::Stop() {
  while (!start_finished_.load(std::memory_order_acquire) && !ctx_->IsDone()) {
    std::this_thread::yield();
  }
  if (ctx_->IsDone()) return;
  LOG_INFO("[Metric] Delete System Rule for acc mode %v bind port: %v", mode_, GetBindPort());
  service_.DeleteSystemRule(mode_, GetBindPort());
  ctx_->Cancel();
}

// Runs on the Start task, not on one of the three it joins. Deregistering comes last, when the
// tasks are gone.
void Connection::Finalizer() {
  start_finished_.store(false, std::memory_order_release);
  // Closing wakes the reader; the descriptor goes only once every task has stopped.
  sock_->Close();
  tasks_.JoinAll();
  registry_.Remove(*this);
}

void Connection::StartWriter() {
  LOG_INFO("[Metric] Conn %v %s StartWriter", LocalAddrText(), name_);
  LOG_INFO("[Metric] Conn %v %s StartWriter probeCfg:%+v", LocalAddrText(), name_, probe_cfg_);
  Duration fast = probe_cfg_.FastProbeInterval;
  Duration normal = probe_cfg_.NormalProbeInterval;
  Duration min_select = probe_cfg_.MinTimeForSelectProbePoint;
  // None of the three settings may be zero or negative. A bad one is reported with status -1 and
  // replaced, by 200 ms, 1 s or 3 s in turn, in the local copy only.
  if (fast <= Duration()) {
    service_.NotifyStatus(-1, base::Sprintf("fastProbeInterval %d is invalid", fast.Nanos()));
    fast = Duration::Milliseconds(200);
  }
  if (normal <= Duration()) {
    service_.NotifyStatus(-1, base::Sprintf("normalProbeInterval %d is invalid", normal.Nanos()));
    normal = base::kSecond;
  }
  if (min_select <= Duration()) {
    service_.NotifyStatus(
        -1, base::Sprintf("minTimeForSelectProbePoint %d is invalid", min_select.Nanos()));
    min_select = Duration::Seconds(3);
  }
  base::Ticker ticker(clock_, fast);
  base::Timer select(clock_), best_loss(clock_), all_loss(clock_);
  select.Reset(clock_.Now() + min_select);
  best_loss.Reset(clock_.Now() + kFirstLossTimer);
  all_loss.Reset(clock_.Now() + kFirstLossTimer);
  bool first = true;
  base::Select sel(clock_);
  const int kDone = sel.Add(*ctx_);
  const int kSelect = sel.Add(select);
  const int kAllLoss = sel.Add(all_loss);
  const int kBestLoss = sel.Add(best_loss);
  const int kTick = sel.Add(ticker);
  const int kReset = sel.Add(reset_probe_addrs_);
  // Each branch first tries to take its event and goes back to waiting if there is none, so a
  // wake-up without an event sends and selects nothing.
  for (;;) {
    const int i = sel.Wait();
    if (i == kDone || i == base::Select::kNone) break;
    if (i == kSelect) {
      if (!select.Chan().TryRecv()) continue;
      select.SetRead();
      SelectBest(first, ticker, select, fast, normal);
    } else if (i == kAllLoss) {
      if (!all_loss.Chan().TryRecv()) continue;
      all_loss.SetRead();
      // This timer belongs to the fast phase, when the whole list is probed; best_loss covers the
      // normal phase, with the best and T2ACC addresses.
      std::shared_lock<std::shared_mutex> lock(mu_);
      for (const std::string& a : probe_addrs_) handler_->OnMsgSentCheck(a, best_);
    } else if (i == kBestLoss) {
      if (!best_loss.Chan().TryRecv()) continue;
      best_loss.SetRead();
      std::shared_lock<std::shared_mutex> lock(mu_);
      handler_->OnMsgSentCheck(best_, best_);
      if (!t2_.empty()) handler_->OnMsgSentCheck(t2_, best_);
    } else if (i == kTick) {
      if (!ticker.Chan().TryRecv()) continue;
      SendRound(best_loss, all_loss);
    } else if (i == kReset) {
      if (!reset_probe_addrs_.TryRecv()) continue;
      // An empty best_ is what makes SendRound probe the whole list again. Restarting the
      // selection delay gives the new addresses a full measuring period.
      ClearBestRemoteAddr();
      ticker.Reset(fast);
      select.Reset(clock_.Now() + min_select);
      first = true;
    }
  }
  ticker.Stop();
  select.Stop();
  best_loss.Stop();
  all_loss.Stop();
  LOG_INFO("[Metric] Conn %v %s StartWriter end", LocalAddrText(), name_);
}

// Settles the address for the normal phase. The first listed address is the fallback, the
// handler's pick replaces it, and a best address the service already holds overrides both: with A
// listed first, B picked and C held, C is settled. With no candidate at all, the timer is set one
// fast interval ahead and the fast phase goes on.
void Connection::SelectBest(bool& first, base::Ticker& ticker, base::Timer& select, Duration fast,
                            Duration normal) {
  if (first) LOG_INFO("[Metric] Conn %v %s Start SelectBestProbeAddr", LocalAddrText(), name_);
  first = false;
  std::string choice;
  {
    std::vector<std::string> addrs = GetProbeAddrs();
    if (!addrs.empty()) choice = addrs.front();
  }
  std::string own = handler_->SelectBestProbeAddr();
  if (!own.empty()) {
    LOG_INFO("[Metric] Conn %v %s SelectBestProbeAddr %v", LocalAddrText(), name_, own);
    choice = own;
  }
  const std::string global = service_.GetBestProbeAddr();
  std::string settled;
  if (!choice.empty()) {
    ticker.Reset(normal);
    LOG_INFO("[Metric] Conn %v %s real selectedProbeAddr %v", LocalAddrText(), name_, choice);
    if (global.empty()) {
      service_.SetBestProbeAddr(choice);
      settled = choice;
    } else {
      settled = global;
    }
  } else if (!global.empty()) {
    settled = global;
    ticker.Reset(normal);
    LOG_INFO("[Metric] Conn %v %s UseProbeAddr %v", LocalAddrText(), name_, global);
  } else {
    select.Reset(clock_.Now() + fast);
    return;
  }
  // The event goes out before best_ is set, so code that sees the new address knows the service
  // was notified. No connection lock is held during the service calls.
  BestProbeAddrEvent e{settled, name_};
  LOG_INFO("[Metric] Conn %v %s NotifyBestProbeAddr %+v", LocalAddrText(), name_, e);
  service_.NotifyBestProbeAddr(e);
  SetBestRemoteAddr(settled);
}

// With three listed addresses and no best one, a round is three probes; once one is settled it is
// one, or two with T2ACC. The shared lock is held through the sends, so address changes wait for
// the round to end, and SentMessageTo takes best as an argument because it must not lock mu_
// again.
void Connection::SendRound(base::Timer& best_loss, base::Timer& all_loss) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const std::string best = best_;
  const std::string t2 = t2_;
  if (!best.empty()) {
    SentMessageTo(best, false, best);
    if (!t2.empty()) SentMessageTo(t2, true, best);
    handler_->DetectMetricMsgTimeout(best_loss);
  } else {
    for (const std::string& a : probe_addrs_) SentMessageTo(a, false, best);
    handler_->DetectMetricMsgTimeout(all_loss);
  }
}

void Connection::SentMessageTo(const std::string& addr, bool t2, const std::string& best) {
  const base::WallTime wall = clock_.WallNow();
  const base::Time mono = clock_.Now();
  const uint64_t id = handler_->GenerateMsgID(addr);
  // The probe is recorded before it is sent, so that even an immediate reply finds its record.
  handler_->WriteMsgHandler(addr, {id, wall, mono, Duration()}, best);
  MetricMessage m;
  m.ID = id;
  m.Timestamp = quic::value::ValueTime::FromWall(wall, quic::value::ValueTime::Zone::kLocal);
  m.IsT2Acc = t2;
  m.Device = name_;
  m.Data.assign(kProbeData.begin(), kProbeData.end());
  auto packed = packer_.Pack(m);
  if (!packed.ok()) {
    LOG_ERROR("probe conn %v %s pack message err: %v", LocalAddrText(), name_, packed.error());
    return;
  }
  LOG_DEBUG("[Metric] Conn %v %s send probe msg id %d to %v", LocalAddrText(), name_, id, addr);
  base::Error err;
  auto to = base::net::UDPAddr::Parse(addr);
  if (!to.ok()) {
    err = to.error();
  } else {
    err = sock_->WriteTo(*packed, *to);
  }
  if (err) {
    // Logging only when the text changes keeps a link that stays down from adding the same line on
    // every tick.
    if (err.Text() != last_err_) {
      LOG_ERROR("[Metric] Conn %v %s send probe msg id %d to %v err: %v", LocalAddrText(), name_,
                id, addr, err);
    }
    last_err_ = err.Text();
  }
}

void Connection::StartReader() {
  LOG_INFO("[Metric] Conn %v %s StartReader", LocalAddrText(), name_);
  while (!ctx_->IsDone()) {
    uint8_t buf[kMaxReply + 1] = {};
    base::net::UDPAddr from;
    auto n = sock_->ReadFrom(buf, sizeof buf, from);
    if (!n.ok()) {
      if (ProbeReadEnded(n.error()) || ctx_->IsDone()) break;
      // A passing error (an ICMP report, a full buffer): try again shortly, never spin.
      base::Select wait(clock_);
      wait.Add(*ctx_);
      wait.WaitUntil(clock_.Now() + kReadErrorBackoff);
      continue;
    }
    if (*n > kMaxReply) {
      LOG_DEBUG("[Metric] Conn %v %s drop reply of more than %d bytes from %v", LocalAddrText(),
                name_, kMaxReply, from.String());
      continue;
    }
    ReceivedMessage r;
    base::Error err = packer_.Unpack(base::ByteSpan(buf, *n), r.PublicAddr, r.Message);
    if (err) {
      LOG_ERROR("[Metric] Unpack msg err: %v", err);
      continue;
    }
    r.RcvTime = clock_.WallNow();
    r.RemoteAddr = from.String();
    if (!handler_->SendReceivedMsgToWorker(std::move(r), *ctx_)) break;
  }
  // A lost socket cancels the context here, which wakes Start. If Stop caused the exit, this call
  // returns at once.
  Stop();
  LOG_INFO("[Metric] Conn %v %s StartReader end", LocalAddrText(), name_);
}

// Refusing while cleared keeps a connection that is just starting from slipping in after
// ClearConn. A taken name is refused too, never replaced.
base::Error ConnManager::Add(const std::shared_ptr<Connection>& c) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (is_clear_) return base::Error::New("connMgr is clear");
  auto it = connections_.find(c->GetConnName());
  if (it != connections_.end()) {
    LOG_ERROR("[Metric] Add Conn %v %s to connMgr err: already exist conn %v, total conns:%d",
              c->LocalAddrText(), c->GetConnName(), it->second->LocalAddrText(), connections_.size());
    return base::Error::New("already exist conn");
  }
  connections_[c->GetConnName()] = c;
  LOG_INFO("[Metric] Add Conn %v %s to connMgr, total conns:%d", c->LocalAddrText(), c->GetConnName(),
           connections_.size());
  return {};
}

void ConnManager::AddObserver() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [name, c] : connections_) c->AddObserver();
}

// Stop can be called under the registry lock because it does not wait for the Start tasks, which
// need that lock in Remove. Registered connections have already set start_finished_, so it does
// not spin either. As the entries are erased here, a later Remove finds nothing and only logs.
void ConnManager::ClearConn() {
  std::map<std::string, std::shared_ptr<Connection>> stopped;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    is_clear_ = true;
    for (auto it = connections_.begin(); it != connections_.end();) {
      LOG_INFO("[Metric] Clear Conn %v %s from connMgr, total conns:%d",
               it->second->LocalAddrText(), it->first, connections_.size());
      it->second->Stop();
      stopped.insert(*it);
      it = connections_.erase(it);
    }
  }
  // The last owners may be here; their tasks are joined outside the registry's lock, since
  // each one's clean-up takes that lock to leave.
  stopped.clear();
}

base::Result<std::shared_ptr<Connection>> ConnManager::Get(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = connections_.find(name);
  if (it == connections_.end()) return base::Error::New("connection not found");
  return it->second;
}

size_t ConnManager::Len() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return connections_.size();
}

// The address is compared as well as the name because a connection refused by Add also gets here
// through Finalizer: a second eth0 on another port must not evict the first.
void ConnManager::Remove(const Connection& c) {
  std::shared_ptr<Connection> removed;
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = connections_.find(c.GetConnName());
  if (it == connections_.end()) {
    LOG_ERROR("[Metric] Remove Conn %v %s from connMgr err: not found, total conns:%d",
              c.LocalAddrText(), c.GetConnName(), connections_.size());
    return;
  }
  if (!it->second->LocalAddr().Equal(c.LocalAddr())) {
    LOG_WARN(
        "[Metric] Remove Conn %v %s from connMgr err: don't match exist conn %v, total "
        "conns:%d",
        c.LocalAddrText(), c.GetConnName(), it->second->LocalAddrText(), connections_.size());
    return;
  }
  LOG_INFO("[Metric] Remove Conn %v %s from connMgr, total conns:%d", c.LocalAddrText(),
           c.GetConnName(), connections_.size());
  // The owner is moved out so that it is released after the unlock; as the last one it would run
  // the destructor, which joins tasks, under the registry lock.
  removed = std::move(it->second);
  connections_.erase(it);
  lock.unlock();
}

void ConnManager::SetProbeAddrs(const std::vector<std::string>& addrs) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [name, c] : connections_) c->SetProbeAddrs(addrs);
}

void ConnManager::Reopen() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  is_clear_ = false;
}

}  // namespace corvane::speedtest
